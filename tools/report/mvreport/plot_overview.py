"""The run-by-run overview: one image of every spectrum in every screened
run, the colour the ratio against its group's mean in that run on a
diverging scale centred on the mean and clipped at the group's screening
band, the cells of marked spectra outlined, so that 20 or 100 runs stay one
picture."""

import math

from . import axis
from . import style


def cell_value(r, band, mean):
    """Where a ratio lies against its group: 0 at the mean, -1 at the band's
    lower edge, +1 at its upper edge (on a log scale), clipped to -1 .. 1.
    None when there is nothing to compare with."""
    if band is None or mean is None or not mean > 0 or r != r:
        return None
    if r <= 0:
        return -1.0
    lo, hi = band
    t = math.log(r / mean)
    if t >= 0:
        width = math.log(hi / mean) if hi > mean else 0.0
    else:
        width = math.log(mean / lo) if lo < mean else 0.0
    if width <= 0:
        return 1.0 if t > 0 else (-1.0 if t < 0 else 0.0)
    return max(-1.0, min(1.0, t / width))


def overview(path, job, views):
    """Draws the overview into `path`; returns the number of runs drawn, 0
    (and no image) when no run has ratios."""
    import matplotlib.pyplot as plt
    import numpy as np
    from matplotlib.patches import Rectangle
    rows = [v for v in views if v.get("bands") is not None]
    if not rows:
        return 0
    nspec, igrp = job["nspec"], job["igrp"]
    segments = axis.axis_segments(igrp, job["ngroup"], nspec)
    left, right = axis.spectrum_edges(segments, nspec)
    grid = np.full((len(rows), nspec), np.nan)
    for i, v in enumerate(rows):
        ratio = v["run"]["ratio"]
        for s in range(1, nspec + 1):
            b = v["bands"].get(igrp[s])
            if b is None:
                continue
            c = cell_value(ratio[s], b["band"], b["mean"])
            if c is not None:
                grid[i, s - 1] = c
    height = min(9.0, 2.2 + 0.16 * len(rows))
    fig, ax = plt.subplots(figsize=(12, height), dpi=100)
    top, bottom = 1 - 0.55 / height, 0.85 / height
    fig.subplots_adjust(left=0.12, right=0.92, top=top, bottom=bottom)
    edges = np.array([left[1]] + [right[s] for s in range(1, nspec + 1)])
    cmap = plt.get_cmap("RdBu_r").copy()
    cmap.set_bad(style.GOOD_COLOUR)
    mesh = ax.pcolormesh(edges, np.arange(len(rows) + 1), np.ma.masked_invalid(grid), cmap=cmap,
                         vmin=-1, vmax=1, shading="flat", rasterized=True)
    # Outline the cells of marked spectra, from the run that set the mark on;
    # at least a few pixels wide, however narrow a spectrum's place is.
    px = (nspec * 1.01) / (fig.get_size_inches()[0] * 100 * 0.80)
    least = 4 * px
    for s in range(1, nspec + 1):
        first = next((i for i, v in enumerate(rows) if v["after"][s] != 0), None)
        if first is None:
            continue
        m = rows[-1]["after"][s] or job["marks"][s]
        w = max(right[s] - left[s], least)
        x = 0.5 * (left[s] + right[s]) - 0.5 * w
        ax.add_patch(Rectangle((x, first), w, len(rows) - first, fill=False,
                               edgecolor=style.mark_colour(m), linewidth=1.1, zorder=4))
    axis.draw_axis(ax, job, segments)
    ax.set_ylim(len(rows), 0)
    step = max(1, int(math.ceil(len(rows) / 25)))
    ax.set_yticks([i + 0.5 for i in range(0, len(rows), step)])
    ax.set_yticklabels(["%d %s" % (rows[i]["index"], rows[i]["name"]) for i in range(0, len(rows), step)],
                       fontsize=7.5)
    ax.set_xlabel("spectrum number (not to scale: every group's run of spectra gets at least "
                  "%d %% of the axis)" % round(100 * axis.MIN_GROUP_SHARE))
    ax.set_title("Every spectrum in every screened run: the ratio against its group's mean, "
                 "on the scale of the group's band", fontsize=10.5, pad=16)
    bar = fig.colorbar(mesh, cax=fig.add_axes([0.935, bottom, 0.012, top - bottom]), ticks=[-1, 0, 1])
    bar.ax.set_yticklabels(["band's\nlow edge\nor below", "group\nmean", "band's\nhigh edge\nor above"],
                           fontsize=7.5)
    fig.text(0.92, 0.04 / height, "grey: in no group, or no band; outlined: marked, from the run "
             "that set the mark (the outline's colour is the mark's)", ha="right", va="bottom",
             fontsize=7.5, color=(0.3, 0.3, 0.3))
    fig.savefig(path, pil_kwargs={"compress_level": 4})
    plt.close(fig)
    return len(rows)
