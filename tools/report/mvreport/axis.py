"""The spectrum axis of the ratio plots and the run-by-run overview: each run
of consecutive spectra of one group is given at least a share of the axis, so
that a 12-spectrum bank is as legible as a large one; ticks at round
spectrum numbers; the groups named along the top."""

import math

from . import job as jobdata

# The least share of the axis that a run of one group's spectra gets,
# however few they are.
MIN_GROUP_SHARE = 0.06


def axis_segments(igrp, ngroup, nspec, min_share=MIN_GROUP_SHARE):
    """Runs of consecutive spectra of one group (or of none), each given at
    least min_share of the axis (less when there are so many runs that half
    the axis would not hold them), the rest shared by spectrum count. Returns
    [(first, last, group, x0, x1)], x in 0..nspec."""
    runs = []
    for s in range(1, nspec + 1):
        g = igrp[s] if (igrp[s] is not None and 1 <= igrp[s] <= ngroup) else 0
        if runs and runs[-1][2] == g and runs[-1][1] == s - 1:
            runs[-1][1] = s
        else:
            runs.append([s, s, g])
    share = min(min_share, 0.5 / len(runs)) if runs else 0.0
    # The least width m must be share of the total W = sum(max(n, m)).
    sizes = [b - a + 1 for a, b, _ in runs]
    m = share * nspec
    for _ in range(60):
        total = sum(max(n, m) for n in sizes)
        m = share * total
    widths = [max(n, m) for n in sizes]
    total = sum(widths) or 1.0
    out, x = [], 0.0
    for (a, b, g), w in zip(runs, widths):
        x1 = x + w * nspec / total
        out.append((a, b, g, x, x1))
        x = x1
    return out


def spectrum_positions(segments, nspec):
    """x of every spectrum (index 0 unused) on the axis of axis_segments."""
    pos = [0.0] * (nspec + 1)
    for a, b, _, x0, x1 in segments:
        step = (x1 - x0) / (b - a + 1)
        for s in range(a, b + 1):
            pos[s] = x0 + (s - a + 0.5) * step
    return pos


def spectrum_edges(segments, nspec):
    """The left and right edge of every spectrum's place on the axis."""
    lo, hi = [0.0] * (nspec + 1), [0.0] * (nspec + 1)
    for a, b, _, x0, x1 in segments:
        step = (x1 - x0) / (b - a + 1)
        for s in range(a, b + 1):
            lo[s] = x0 + (s - a) * step
            hi[s] = lo[s] + step
    return lo, hi


def nice_step(span):
    """The round step (1, 2 or 5 times a power of ten) nearest above span."""
    if span <= 1:
        return 1
    p = 10 ** math.floor(math.log10(span))
    for f in (1, 2, 5, 10):
        if f * p >= span:
            return int(f * p)
    return int(10 * p)


def round_ticks(segments, nspec, per_axis=16, least_gap=0.03):
    """Ticks at round spectrum numbers: within each run of a group, multiples
    of a round step chosen for the room the run has, with the run's first
    spectrum where no multiple falls near it; ticks closer than least_gap of
    the axis to the one before are left out. Returns [(x, spectrum)]."""
    pos = spectrum_positions(segments, nspec)
    ticks = []
    for a, b, _, x0, x1 in segments:
        room = max((x1 - x0) / max(nspec, 1), 1e-9)
        want = max(1.0, per_axis * room)
        step = nice_step((b - a + 1) / want)
        first = ((a + step - 1) // step) * step
        marks = list(range(first, b + 1, step))
        if not marks or marks[0] - a > step / 2:
            marks = [a] + marks
        ticks += [(pos[s], s) for s in marks]
    ticks.sort()
    shown, last = [], None
    for x, s in ticks:
        if last is None or x - last >= least_gap * nspec:
            shown.append((x, s))
            last = x
    return shown


def draw_axis(ax, job, segments, name_groups=True):
    """Spectrum ticks, the boundaries between runs of groups, and the
    groups' names along the top where there is room for them."""
    nspec = job["nspec"]
    ticks = round_ticks(segments, nspec)
    ax.set_xticks([x for x, _ in ticks])
    ax.set_xticklabels([str(s) for _, s in ticks], fontsize=8)
    ax.set_xlim(-0.005 * nspec, nspec * 1.005)
    for a, b, g, x0, x1 in segments[1:]:
        ax.axvline(x0, color=(0.6, 0.6, 0.6), linewidth=0.6, zorder=1)
    if not name_groups:
        return
    for a, b, g, x0, x1 in segments:
        if (x1 - x0) < 0.04 * nspec:
            continue
        label = jobdata.group_label(job, g) if g else "no group"
        room = int((x1 - x0) / nspec * 150)
        if len(label) > room:
            label = label[:max(room - 1, 3)] + "\u2026"
        ax.text(0.5 * (x0 + x1), 1.005, label, transform=ax.get_xaxis_transform(), ha="center",
                va="bottom", fontsize=7, color=(0.25, 0.25, 0.25), clip_on=False)
