// The extension module behind the Python package morlavine: the calls that
// need the program's own code. The package (__init__.py) turns what they
// hand back into numpy arrays, warnings and exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "driver/tof_bins.h"
#include "example/summary.h"
#include "capture.h"
#include "job.h"
#include "rawfile/rawfile.h"
#include "run_reader.h"
#include "text/diagnostics.h"
#include "text/fail.h"
#include "text/text.h"

namespace py = pybind11;

namespace {

// The program's records, the one open run file and the process's working
// directory and standard streams are one of each: one call at a time, from
// whichever thread.
std::mutex g_one_call;

// A numpy array over `values`, owning them (no copy).
template <class T>
py::array_t<T> owned_array(std::vector<T>&& values) {
  auto* held = new std::vector<T>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(held->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                        held->data(), owner);
}

// The counts as (spectra, channels): each row of the library's layout
// starts with channel 0, which the view leaves out.
py::array_t<std::int32_t> counts_array(std::unique_ptr<std::int32_t[]> counts, std::int32_t nspec,
                                       std::int32_t ntc) {
  std::int32_t* held = counts.release();
  py::capsule owner(held, [](void* p) { delete[] static_cast<std::int32_t*>(p); });
  const auto row = static_cast<py::ssize_t>(ntc + 1) * static_cast<py::ssize_t>(sizeof(std::int32_t));
  py::array_t<std::int32_t> a({static_cast<py::ssize_t>(nspec), static_cast<py::ssize_t>(ntc)},
                              {row, static_cast<py::ssize_t>(sizeof(std::int32_t))}, held + 1, owner);
  return a;
}

// What a call wrote on standard error, its status and, when it read a run,
// the run.
struct Ended {
  int status = 0;
  std::string message;   // the reason of a failure, as the binaries say it
  std::string err_text;  // the whole of standard error (warnings among it)
  std::string out_text;  // what went to standard output
};

py::tuple ended_tuple(const Ended& e, py::object value) {
  return py::make_tuple(e.status, e.message, e.err_text, e.out_text, std::move(value));
}

py::object read_run(const std::string& path, std::int32_t period, std::optional<std::string> bins_text) {
  Ended e;
  std::optional<RunTables> run;
  {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> one(g_one_call);
    StreamsAside streams;
    if (!streams.ok()) {
      e.status = 2;
      e.message = streams.why();
    } else {
      reset_diagnostics();
      try {
        std::vector<float> bins;
        if (bins_text) bins = tof_bins(*bins_text);
        run = read_run_tables(path, period, bins);
      } catch (const FatalError& f) {
        e.status = 2;
        e.message = f.what();
      } catch (const StopProgram& s) {
        e.status = 1;
        e.message = s.what;
      } catch (const Interrupted&) {
        e.status = 130;
        e.message = "interrupted";
      } catch (const std::bad_alloc&) {
        e.status = 2;
        e.message = path + ": " + out_of_memory_text("the counts");
      } catch (const std::exception& x) {
        e.status = 2;
        e.message = path + ": " + x.what();
      }
      try {
        flush_out(std_out());
      } catch (const FatalError&) {
      }
      e.err_text = streams.finish(&e.out_text);
    }
  }
  if (!run) return ended_tuple(e, py::none());
  RunTables& r = *run;
  py::dict d;
  d["kind"] = r.kind;
  d["number"] = r.number;
  d["title"] = r.title;
  d["instrument"] = r.instrument;
  d["periods"] = r.periods;
  d["counts"] = counts_array(std::move(r.counts), r.nspec, r.ntc);
  d["tof"] = owned_array(std::move(r.tof));
  std::vector<std::int32_t> spectra(static_cast<std::size_t>(r.nspec));
  for (std::int32_t s = 1; s <= r.nspec; ++s) spectra[static_cast<std::size_t>(s - 1)] = s;
  d["spectra"] = owned_array(std::move(spectra));
  d["det_number"] = owned_array(std::move(r.det_number));
  d["det_spectrum"] = owned_array(std::move(r.det_spectrum));
  d["two_theta"] = owned_array(std::move(r.two_theta));
  d["l2"] = owned_array(std::move(r.l2));
  d["phi"] = owned_array(std::move(r.phi));
  d["delay"] = owned_array(std::move(r.delay));
  d["monitors"] = owned_array(std::move(r.monitors));
  return ended_tuple(e, d);
}

py::object screen(const std::string& dir, const std::vector<std::string>& args, std::int32_t threads) {
  Ended e;
  bool interrupted_after = false;
  {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> one(g_one_call);
    try {
      const JobEnd end = run_job_in(dir, args, threads);
      e.status = end.status;
      e.err_text = end.error_text;
      interrupted_after = end.interrupted_after;
    } catch (const std::exception& x) {
      // Outside the job itself (which ends in a status): no memory for its
      // arguments or for the text it wrote.
      e.status = 2;
      e.err_text = std::string("morlavine_new: ") + x.what() + "\n";
    }
  }
  return ended_tuple(e, py::bool_(interrupted_after));
}

py::object summary_json(const std::string& dir) {
  Ended e;
  std::string json;
  {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> one(g_one_call);
    StreamsAside streams;
    if (!streams.ok()) {
      e.status = 2;
      e.message = streams.why();
    } else {
      char* text = nullptr;
      std::size_t size = 0;
      std::FILE* mem = open_memstream(&text, &size);
      if (mem == nullptr) {
        e.status = 2;
        e.message = "cannot hold the summary in memory";
      } else {
        SummaryOptions o;
        o.json = "-";
        o.json_out = mem;
        o.every_spectrum = true;
        try {
          e.status = print_summary(dir, o);
          flush_out(std_out());
        } catch (const std::exception& x) {
          e.status = 2;
          e.message = x.what();
        }
        std::fclose(mem);
        if (text != nullptr) json.assign(text, size);
        std::free(text);
      }
      close_data_file();
      e.err_text = streams.finish(&e.out_text);
    }
  }
  return ended_tuple(e, py::str(json));
}

}  // namespace

PYBIND11_MODULE(_morlavine, m) {
  m.doc() = "The compiled part of the morlavine package; use the package, not this module.";
  m.def("read_run", &read_run, py::arg("path"), py::arg("period"), py::arg("tof_bins"),
        "(status, message, stderr, stdout, tables or None) of reading one run file.");
  m.def("screen", &screen, py::arg("directory"), py::arg("args"), py::arg("threads"),
        "(status, message, stderr, stdout, interrupted_after) of one job in the directory.");
  m.def("summary_json", &summary_json, py::arg("directory"),
        "(status, message, stderr, stdout, json text) of the summary of a finished job.");
}
