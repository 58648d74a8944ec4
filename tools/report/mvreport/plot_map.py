"""The instrument map: every detector at its scattering angle 2θ and its
azimuthal angle φ, from the calibration the job used, coloured by the
verdict on the spectrum it feeds. An instrument without azimuthal angles
(all zero) gets a strip by 2θ, one lane per verdict."""

import math

from . import job as jobdata
from . import style

WIDTH, HEIGHT, DPI = 6.3, 4.9, 100  # inches: the image is shown at its own size
MAX_LABELS = 60


def categories(job):
    """The verdict of every spectrum: ("mark", m), ("spiky",), ("good",) or
    ("none",) for a spectrum in no group."""
    cat = [None] * (job["nspec"] + 1)
    for s in range(1, job["nspec"] + 1):
        if job["marks"][s] != 0:
            cat[s] = ("mark", job["marks"][s])
        elif job["spikes"][s] > 0:
            cat[s] = ("spiky",)
        elif job["igrp"][s] == 0 and job.get("groups_known", True):
            cat[s] = ("none",)
        else:
            cat[s] = ("good",)
    return cat


def label_of(job, c):
    if c[0] == "mark":
        return "%s (%s)" % (jobdata.reason(job, c[1]), style.mark_text(c[1]))
    return {"spiky": "spiky (mark 0)", "good": "good", "none": "in no group"}[c[0]]


def look_of(c):
    """(marker, colour, size, zorder)"""
    if c[0] == "mark":
        return style.mark_symbol(c[1]), style.mark_colour(c[1]), 46, 5
    if c[0] == "spiky":
        return "X", style.SPIKE_COLOUR, 46, 4
    if c[0] == "none":
        return "o", style.NO_GROUP_COLOUR, 7, 2
    return "o", style.GOOD_COLOUR, 7, 1


def instrument_map(path, job):
    """Draws the map into `path`. Returns (areas, note): areas for an HTML
    image map, one per detector of a marked or spiky spectrum, as
    (x, y, radius, spectrum, title) in the image's pixels; note a sentence
    for the page when there is nothing to draw, else None."""
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    dets = job["data"].get("detectors")
    if not dets:
        return [], "No map: the job's listings of its detectors (varnek_run_par.dat, " \
                   "varnek_calib.dat) could not be read."
    spectra, tt, ph = dets["spectrum"], dets["two_theta"], dets["phi"]
    numbers = dets.get("number")
    nspec = job["nspec"]
    cat = categories(job)
    points = []  # (index, spectrum, 2θ, φ, category)
    for d, s in enumerate(spectra):
        if 1 <= s <= nspec and tt[d] is not None and math.isfinite(tt[d]):
            points.append((d, s, tt[d], ph[d] if ph[d] is not None else 0.0, cat[s]))
    if not points:
        return [], "No map: no detector feeds a spectrum."
    flat = all(abs(p[3]) < 1e-9 for p in points)
    kinds = []
    for c in [("good",), ("none",)] + [("mark", m) for m in style.mark_order(
            {c[1] for c in cat[1:] if c and c[0] == "mark"})] + [("spiky",)]:
        if any(p[4] == c for p in points):
            kinds.append(c)
    fig, ax = plt.subplots(figsize=(WIDTH, HEIGHT), dpi=DPI)
    lane = {c: k for k, c in enumerate(reversed(kinds))}
    ypos = {}
    for c in kinds:
        ps = [p for p in points if p[4] == c]
        marker, colour, size, z = look_of(c)
        if flat:
            ys = [lane[c] + 0.28 * math.sin(p[0] * 2.399963) for p in ps]
        else:
            ys = [p[3] for p in ps]
        for p, y in zip(ps, ys):
            ypos[p[0]] = y
        ax.scatter([p[2] for p in ps], ys, s=size, marker=marker, color=colour,
                   edgecolors="black" if size > 20 else "none", linewidths=0.4, zorder=z)
    bad = [p for p in points if p[4][0] in ("mark", "spiky")]
    labels = []
    if len(bad) <= MAX_LABELS:
        # Marked spectra before spiky ones, so that a label that must give
        # way is a spiky one's.
        for k, p in enumerate(sorted(bad, key=lambda p: (p[4][0] != "mark", p[2], p[1]))):
            dy = (6, -11)[k % 2]
            labels.append(ax.annotate(str(p[1]), (p[2], ypos[p[0]]), xytext=(4, dy),
                                      textcoords="offset points", fontsize=7,
                                      color=look_of(p[4])[1], zorder=7))
    ax.set_xlabel("scattering angle 2\u03b8 (degrees)")
    if flat:
        ax.set_yticks(range(len(kinds)))
        ax.set_yticklabels([label_of(job, c) for c in reversed(kinds)], fontsize=8)
        ax.set_ylim(-0.6, len(kinds) - 0.4)
        ax.set_title("Detectors by 2\u03b8 (no azimuthal angles): %d detectors" % len(points),
                     fontsize=10)
        left = 0.30
    else:
        ax.set_ylabel("azimuthal angle \u03c6 (degrees)")
        ax.set_title("Detectors at (2\u03b8, \u03c6): %d detectors" % len(points), fontsize=10)
        handles = [Line2D([], [], marker=look_of(c)[0], color=look_of(c)[1], linestyle="none",
                          markersize=6, label=label_of(job, c)) for c in kinds]
        ax.legend(handles=handles, fontsize=7.5, loc="best", framealpha=0.8)
        left = 0.12
    ax.grid(True, alpha=0.3)
    fig.subplots_adjust(left=left, right=0.97, top=0.93, bottom=0.11)
    # A label that would overlap one placed before it is dropped: the point's
    # hover text on the page still names it.
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    placed = []
    for t in labels:
        box = t.get_window_extent(renderer)
        if any(box.overlaps(b) for b in placed):
            t.remove()
        else:
            placed.append(box)
    # Where each point of a marked or spiky spectrum lies in the image.
    fig.canvas.draw()
    height = fig.get_size_inches()[1] * DPI
    areas = []
    for p in bad:
        x, y = ax.transData.transform((p[2], ypos[p[0]]))
        c = p[4]
        what = jobdata.reason(job, c[1]) if c[0] == "mark" else "spiky"
        det = ("detector %d" % numbers[p[0]]) if numbers else ("detector index %d" % (p[0] + 1))
        areas.append((int(round(x)), int(round(height - y)), 7, p[1],
                      "spectrum %d, %s: %s (2\u03b8 %.2f%s)"
                      % (p[1], det, what, p[2], "" if flat else ", \u03c6 %.2f" % p[3])))
    fig.savefig(path, pil_kwargs={"compress_level": 4})
    plt.close(fig)
    return areas, None
