"""What every plot and the page share: the symbol and colour of each mark,
the colours of good, spiky and ungrouped spectra, and the writing of a
figure."""

MARK_SYMBOLS = {-1: "v", 1: "^", -2: "s", 2: "D"}
OTHER_SYMBOL = "X"
# One colour per mark, in every plot and in the page's tables.
MARK_COLOURS = {-1: "#1f4fb4", 1: "#c62828", -2: "#6a3d9a", 2: "#2e7d32"}
OTHER_COLOUR = "#000000"
SPIKE_COLOUR = "#ff7f0e"
GOOD_COLOUR = (0.72, 0.72, 0.72)
NO_GROUP_COLOUR = (0.35, 0.35, 0.35)


def mark_order(found):
    """The marks in the order -1, +1, -2, +2, then any others."""
    known = [m for m in MARK_SYMBOLS if m in found]
    return known + sorted(m for m in found if m not in MARK_SYMBOLS)


def mark_symbol(m):
    return MARK_SYMBOLS.get(m, OTHER_SYMBOL)


def mark_colour(m):
    return MARK_COLOURS.get(m, OTHER_COLOUR)


def mark_text(m):
    return "%+d" % m if m else "0"


def group_colour(g):
    import matplotlib
    return matplotlib.colormaps["tab10"]((g - 1) % 10)


def number(v):
    """A value for a label: four significant digits, a large one whole."""
    if v != v:
        return "NaN"
    if abs(v) >= 1e4 and abs(v) < 1e9:
        return "%.0f" % v
    return "%.4g" % v


def finish(fig, path, right, top, bottom, left=0.075, hspace=None):
    """Fixed margins (the same for every plot of a kind, so that the plots of
    the runs line up on the page), then the PNG file."""
    import matplotlib.pyplot as plt
    fig.subplots_adjust(left=left, right=right, top=top, bottom=bottom, hspace=hspace)
    fig.savefig(path, pil_kwargs={"compress_level": 4})
    plt.close(fig)
