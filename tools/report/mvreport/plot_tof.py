"""The counts of one spectrum against time of flight in a few runs, with its
spikes where the summary found them."""

from . import style


def tof_plot(path, title, series):
    """series: list of (label, rows, spikes, colour), the reference run
    first; rows as counts.parse_dump gives them, spikes [(channel, label)].
    The reference is drawn last, over the other runs and translucent, so that
    neither hides the other; the legend sits beside the axes."""
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(12, 3.9), dpi=100)
    order = list(enumerate(series))
    order = order[1:] + order[:1]
    for k, (label, rows, spikes, colour) in order:
        t = [0.5 * (r[1] + r[2]) for r in rows]
        c = [r[3] for r in rows]
        ref = k == 0
        ax.step(t, c, where="mid", color=colour, linewidth=0.9, label=label,
                alpha=0.75 if ref else 1.0, zorder=3 if ref else 2)
        if spikes:
            at = {r[0]: (0.5 * (r[1] + r[2]), r[3]) for r in rows}
            pts = [(at[ch], text) for ch, text in spikes if ch in at]
            if pts:
                ax.scatter([p[0] for p, _ in pts], [p[1] for p, _ in pts], s=70,
                           facecolors="none", edgecolors=colour, linewidths=1.6, zorder=4,
                           label="spike (%s)" % " ".join(label.split(" ")[:2]))
                for (x, y), text in pts:
                    ax.annotate(text, (x, y), xytext=(8, 2), textcoords="offset points",
                                fontsize=7.5, color=colour, zorder=5)
    peaks = [max((r[3] for r in rows), default=0.0) for _, rows, _, _ in series]
    ylabel = "counts per channel"
    if max(peaks) <= 0:
        ax.text(0.5, 0.6, "no counts in any channel of the runs shown", transform=ax.transAxes,
                ha="center", va="center", fontsize=12)
    elif min(peaks) > 0 and max(peaks) / min(peaks) > 20:
        # One run far above the other: a log scale keeps both readable.
        ax.set_yscale("symlog", linthresh=10)
        ylabel += " (log scale)"
    ax.set_xlabel("time of flight (\u00b5s)")
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=11)
    ax.grid(True, alpha=0.3)
    handles, labels = ax.get_legend_handles_labels()
    ref_first = sorted(range(len(labels)), key=lambda i: (not labels[i].startswith("run 1 "), i))
    ax.legend([handles[i] for i in ref_first], [labels[i] for i in ref_first], loc="upper left",
              bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    style.finish(fig, path, right=0.74, top=0.92, bottom=0.14)
