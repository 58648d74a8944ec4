"""The ratio and the ratio error of every spectrum in one screened run,
against spectrum number."""

import math

from . import axis
from . import job as jobdata
from . import style

# Marked spectra labelled with their number, at most.
MAX_NUMBERED = 40


def value_range(values, extra):
    """The drawn range: the good spectra's values from their 0.5 % to their
    99.5 % point, widened to hold `extra` (the bands), with a margin."""
    vals = sorted(v for v in values if v is not None and math.isfinite(v))
    ext = [v for v in extra if v is not None and math.isfinite(v)]
    if not vals and not ext:
        return -1.0, 1.0
    lo = vals[int(0.005 * (len(vals) - 1))] if vals else min(ext)
    hi = vals[int(math.ceil(0.995 * (len(vals) - 1)))] if vals else max(ext)
    lo, hi = min([lo] + ext), max([hi] + ext)
    if hi <= lo:
        pad = abs(hi) * 0.1 or 1.0
        return lo - pad, hi + pad
    pad = 0.06 * (hi - lo)
    return lo - pad, hi + pad


def spectrum_plot(path, job, view, title, ylabel, values, band_key, band_label):
    """Values against spectrum number: good spectra coloured by group, marked
    ones by the symbol and colour of their mark (filled: set by this run;
    open: set earlier) with their spectrum number, each group's band shaded.
    A value beyond the drawn range is drawn at its edge, as a triangle
    pointing out, with the value written beside it. Returns the spectra so
    drawn, [(spectrum, value)]."""
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    nspec = job["nspec"]
    igrp, ngroup = job["igrp"], job["ngroup"]
    marks, before, bands = view["after"], view["before"], view["bands"]
    segments = axis.axis_segments(igrp, ngroup, nspec)
    xpos = axis.spectrum_positions(segments, nspec)
    extra = []
    for b in bands.values():
        if b[band_key]:
            extra += list(b[band_key])
    lo, hi = value_range([values[s] for s in range(1, nspec + 1) if marks[s] == 0], extra)
    margin = 0.05 * (hi - lo)
    fig, ax = plt.subplots(figsize=(12, 4.8), dpi=100)
    beyond = []

    def place(s):
        """(x, y, side): side +1 above the range, -1 below, 0 within."""
        v = values[s]
        if math.isnan(v):
            return xpos[s], lo, -1
        if v > hi:
            return xpos[s], hi, 1
        if v < lo:
            return xpos[s], lo, -1
        return xpos[s], v, 0

    for a, b, g, x0, x1 in segments:
        if g in bands and bands[g][band_key]:
            blo, bhi = bands[g][band_key]
            ax.fill_between([x0, x1], blo, bhi, color=style.group_colour(g), alpha=0.18, linewidth=0)
            ax.hlines([blo, bhi], x0, x1, colors=[style.group_colour(g)], linewidth=0.8,
                      linestyles="dashed")
    by_group = {}
    for s in range(1, nspec + 1):
        if marks[s] == 0:
            g = igrp[s] if 1 <= (igrp[s] or 0) <= ngroup else 0
            by_group.setdefault(g, []).append(s)
    for g in sorted(by_group):
        ss = by_group[g]
        colour = style.group_colour(g) if g else style.NO_GROUP_COLOUR
        inside = [s for s in ss if place(s)[2] == 0]
        ax.scatter([xpos[s] for s in inside], [values[s] for s in inside], s=12, color=colour,
                   linewidths=0, zorder=2)
        for s in ss:
            x, y, side = place(s)
            if side:
                ax.scatter([x], [y], s=40, marker="^" if side > 0 else "v", color=colour,
                           edgecolors="black", linewidths=0.5, zorder=5, clip_on=False)
                beyond.append((s, values[s], side))
    handles = []
    found = sorted({marks[s] for s in range(1, nspec + 1) if marks[s] != 0})
    numbered = 0
    for m in style.mark_order(found):
        sym, col = style.mark_symbol(m), style.mark_colour(m)
        new = [s for s in range(1, nspec + 1) if marks[s] == m and before[s] == 0]
        old = [s for s in range(1, nspec + 1) if marks[s] == m and before[s] != 0]
        for group, filled in ((new, True), (old, False)):
            for s in group:
                x, y, side = place(s)
                if filled:
                    ax.scatter([x], [y], s=54, marker=sym, color=col, edgecolors="black",
                               linewidths=0.6, zorder=6, clip_on=False)
                else:
                    ax.scatter([x], [y], s=54, marker=sym, facecolors="none", edgecolors=col,
                               linewidths=1.4, zorder=5, clip_on=False)
                if side:
                    beyond.append((s, values[s], side))
                elif filled and numbered < MAX_NUMBERED:
                    numbered += 1
                    ax.annotate(str(s), (x, y), xytext=(5, 4), textcoords="offset points",
                                fontsize=7, color=col, zorder=7)
        handles.append(Line2D([], [], marker=sym, color=col, markeredgecolor="black",
                              linestyle="none", markersize=7,
                              label="%s (%s)" % (jobdata.reason(job, m), style.mark_text(m))))
    # The values beyond the range, written beside their triangles.
    beyond.sort(key=lambda t: xpos[t[0]])
    last_x = {1: None, -1: None}
    stagger = {1: 0, -1: 0}
    for s, v, side in beyond:
        x = xpos[s]
        if last_x[side] is not None and x - last_x[side] < 0.035 * nspec:
            stagger[side] = (stagger[side] + 1) % 3
        else:
            stagger[side] = 0
        last_x[side] = x
        dy = (-16 - 9 * stagger[side]) if side > 0 else (8 + 9 * stagger[side])
        # A marked spectrum's label names it too.
        text = style.number(v) if marks[s] == 0 else "%d: %s" % (s, style.number(v))
        ax.annotate(text, (x, hi if side > 0 else lo), xytext=(6, dy), textcoords="offset points",
                    fontsize=7.5, color="black" if marks[s] == 0 else style.mark_colour(marks[s]),
                    zorder=8, bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.8))
    if any(before[s] != 0 and marks[s] != 0 for s in range(1, nspec + 1)):
        handles.append(Line2D([], [], marker="o", markerfacecolor="none", color="black",
                              linestyle="none", markersize=7, label="open: marked by an earlier run"))
    groups_shown = sorted(g for g in by_group if g) or sorted(bands)
    if len(groups_shown) <= 10:
        for g in groups_shown:
            label = jobdata.group_label(job, g)
            handles.append(Line2D([], [], marker="o", color=style.group_colour(g), linestyle="none",
                                  markersize=6, label=label if len(label) <= 28 else label[:27] + "\u2026"))
    else:
        handles.append(Line2D([], [], marker="o", color=style.group_colour(1), linestyle="none",
                              markersize=6, label="groups (colours repeat every 10)"))
    if 0 in by_group:
        handles.append(Line2D([], [], marker="o", color=style.NO_GROUP_COLOUR, linestyle="none",
                              markersize=6, label="in no group"))
    if extra:
        handles.append(Patch(color=(0.4, 0.4, 0.4), alpha=0.3, label=band_label))
    if beyond:
        handles.append(Line2D([], [], marker="^", color="white", markeredgecolor="black",
                              linestyle="none", markersize=7, label="beyond the range: value beside"))
    axis.draw_axis(ax, job, segments)
    ax.set_ylim(lo - margin, hi + margin)
    if beyond:
        ax.axhline(lo, color="black", linewidth=0.6, linestyle="dotted")
        ax.axhline(hi, color="black", linewidth=0.6, linestyle="dotted")
    ax.set_xlabel("spectrum number (each group's run of spectra given at least %d %% of the axis)"
                  % round(100 * axis.MIN_GROUP_SHARE))
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=11, pad=16)
    ax.grid(True, axis="y", alpha=0.3)
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8.5,
              frameon=False)
    style.finish(fig, path, right=0.77, top=0.88, bottom=0.11)
    return [(s, v) for s, v, _ in sorted(set(beyond))]
