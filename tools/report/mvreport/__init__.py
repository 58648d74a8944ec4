"""The report page of a finished morlavine job: the job's data as
morlavine_summary reads it (job), the spectrum axis shared by the plots
(axis), one module per kind of plot (plot_map, plot_overview, plot_runs,
plot_tof), the counts of single spectra through rawdump (counts), the page
(page), and the steps that make it (build).

A new plot is one function in a plot module, called from build.py, with its
image written into the page by page.py."""

# The version of the tool set (the project's version, which the tests compare
# with morlavine_new --version).
__version__ = "0.1.0"
