"""The job as morlavine_summary reads it (`morlavine_summary WORKDIR --json -
--every-spectrum`), and what the report derives from it: each run's marks,
the group bands, the words for the marks."""

import json
import math
import os
import shutil
import subprocess

FORMAT = "morlavine_summary 1"
SUMMARY_TIMEOUT = 900
RAT_HI_CAP = 100.0
RAT_LO_FLOOR = 1.0e-5


class InputError(Exception):
    """The job cannot be read: its files are missing or unreadable."""


class ToolMissing(Exception):
    """A tool the report needs is not there."""


def find_tool(name, option, env_var, beside):
    """A companion tool: the option's path, the environment variable's, the
    one in `beside` (the report tool's own directory), or on PATH. None when
    none is an executable file."""
    if option:
        return option if os.path.isfile(option) and os.access(option, os.X_OK) else None
    env = os.environ.get(env_var)
    if env:
        return env if os.path.isfile(env) and os.access(env, os.X_OK) else None
    here = os.path.join(beside, name)
    if os.path.isfile(here) and os.access(here, os.X_OK):
        return here
    return shutil.which(name)


def run_summary(summary, workdir, tof_counts=None):
    """The JSON form of the job; with tof_counts (a number of spectra), also
    the counts against time of flight of those the report shows, from the
    summary's one reading of the runs. Raises InputError when
    morlavine_summary cannot read it (its status 2), with what it said."""
    cmd = [summary, workdir, "--json", "-", "--every-spectrum"]
    if tof_counts is not None and tof_counts > 0:
        cmd += ["--tof-counts", str(tof_counts)]
    try:
        p = subprocess.run(cmd,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=SUMMARY_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise InputError("morlavine_summary could not be run: %s" % e)
    err = p.stderr.decode("utf-8", "replace").strip().splitlines()
    said = [ln[len("morlavine_summary: "):] if ln.startswith("morlavine_summary: ") else ln
            for ln in err]
    if p.returncode == 2 and "--tof-counts" in cmd and any("--tof-counts" in ln for ln in said):
        # A summary of an earlier version, which does not hand counts over:
        # the job alone, and the counts from rawdump.
        return run_summary(summary, workdir)
    if p.returncode not in (0, 1):
        raise InputError("; ".join(said[:3]) or "morlavine_summary ended with status %d"
                         % p.returncode)
    try:
        data = json.loads(p.stdout.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise InputError("morlavine_summary gave no JSON form: %s" % e)
    if not isinstance(data, dict) or data.get("format") != FORMAT:
        raise InputError("morlavine_summary gave a JSON form of another format: %r"
                         % (data.get("format") if isinstance(data, dict) else type(data)))
    return data


def _real(v):
    return math.nan if v is None else float(v)


def derive(data):
    """The job as the plots and the page use it. Arrays are indexed by
    spectrum (element 0 unused)."""
    every = data["every_spectrum"]
    nspec = data["spectra"]
    groups = data["groups"] or []
    job = {
        "data": data,
        "nspec": nspec,
        "ngroup": len(groups),
        "groups_known": data["groups"] is not None,
        "groups": {g["group"]: g for g in groups},
        "igrp": [0] + [g or 0 for g in every["group"]],
        "marks": [0] + list(every["mark"]),
        "spikes": [0] + list(every["spikes"]),
        "two_theta": [math.nan] + [_real(v) for v in every["two_theta"]],
        "phi": [math.nan] + [_real(v) for v in every["phi"]],
        "marked": {m["spectrum"]: m for m in data["marked"]},
        "spiky": {s["spectrum"]: s for s in data["spikes"]},
        "reasons": {m["mark"]: m["reason"] for m in data["marked"]},
    }
    runs = []
    by_name = {}
    for r in every["runs"]:
        run = {"name": r["run"],
               "ratio": None if r["ratio"] is None else [math.nan] + [_real(v) for v in r["ratio"]],
               "error": None if r["error"] is None else [math.nan] + [_real(v) for v in r["error"]],
               "mark": None if r["mark"] is None else [0] + list(r["mark"])}
        runs.append(run)
        by_name.setdefault(r["run"], run)
    job["runs"] = runs
    # Each run line after the reference, with the results it has: its own,
    # or those of the later run line of the same stem that replaced them.
    lines = []
    screened = iter(runs)
    for k, ln in enumerate(data["run_lines"][1:], start=2):
        line = {"index": k, "name": ln["run"], "period": ln["period"], "stem": ln["stem"],
                "role": ln["role"], "run": None, "replaced_by": None}
        if ln["role"] == "screened":
            line["run"] = next(screened, None)
        lines.append(line)
    for line in lines:
        if line["role"] == "replaced":
            later = [m for m in lines if m["index"] > line["index"] and m["stem"] == line["stem"]
                     and m["role"] == "screened"]
            line["replaced_by"] = later[0]["index"] if later else None
    job["lines"] = lines
    return job


def reason(job, mark):
    """The words for a mark, as the summary gives them."""
    return job["reasons"].get(mark, "mark %d" % mark)


def group_label(job, g):
    """The group's name, or "group k, spectra a–b"; "in no group" for 0,
    and "–" when the groups are not known (None)."""
    if g is None or not job.get("groups_known", True):
        return "\u2013"
    info = job["groups"].get(g)
    if not g or info is None:
        return "in no group"
    if info.get("name"):
        return info["name"]
    if info.get("first") is None:
        return "group %d, empty" % g
    if info["first"] == info["last"]:
        return "group %d, spectrum %d" % (g, info["first"])
    return "group %d, spectra %d\u2013%d" % (g, info["first"], info["last"])


def group_bands(ratio, error, marks, igrp, ngroup, limit_1):
    """Per group, from the spectra still good after the run: n, mean, sd and
    the band mean/F .. mean*F, F = 1 + limit_1*sd/mean, computed in 32-bit
    reals as the screening does; and the range of the accepted errors."""
    import numpy as np
    f32 = np.float32
    members = {}
    for s in range(1, len(ratio)):
        g = igrp[s]
        if g is None or g < 1 or g > ngroup or marks[s] != 0:
            continue
        members.setdefault(g, []).append(s)
    bands = {}
    for g, ss in members.items():
        r = np.array([ratio[s] for s in ss], dtype=f32)
        n = f32(len(ss))
        total = np.cumsum(r, dtype=f32)[-1]
        totsq = np.cumsum(r * r, dtype=f32)[-1]
        mean = f32(total / n)
        var = f32(f32(totsq / n) - f32(mean * mean))
        sd = f32(np.sqrt(var)) if var > 0 else f32(0)
        band = None
        if mean > 0:
            fac = f32(f32(1) + f32(f32(f32(limit_1) * sd) / mean))
            lo, hi = float(f32(mean / fac)), float(f32(mean * fac))
            band = (max(lo, RAT_LO_FLOOR), min(hi, RAT_HI_CAP))
        errs = [error[s] for s in ss if not math.isnan(error[s])]
        bands[g] = {
            "n": len(ss), "mean": float(mean), "sd": float(sd), "band": band,
            "err": (min(errs), max(errs)) if errs else None,
            "first": min(ss), "last": max(ss),
        }
    return bands


def run_views(job):
    """Per run line after the reference: the marks before and after it, its
    group bands, and the spectra it marked by group."""
    data = job["data"]
    limit_1 = data["settings"]["ratio_limit_1"]
    before = [0] * (job["nspec"] + 1)
    set_by = {}
    views = []
    for line in job["lines"]:
        view = dict(line)
        view["notes"] = []
        run = line["run"]
        view["before"] = before
        if line["role"] == "replaced":
            view["notes"].append(
                "Its result files %s.rat and %s.bad were replaced by those of run %s, whose name "
                "has the same stem." % (line["stem"], line["stem"], line["replaced_by"]))
        elif run is None or run["ratio"] is None:
            view["notes"].append("No ratio file %s.rat." % line["stem"])
        views.append(view)
        if run is None or run["ratio"] is None:
            continue
        after = run["mark"]
        if after is None:
            view["notes"].append("No bad file %s.bad; the marks shown are the final ones."
                                 % line["stem"])
            after = job["marks"]
        new_by_group = {}
        for s in range(1, job["nspec"] + 1):
            if after[s] != 0 and before[s] == 0 and s not in set_by:
                set_by[s] = line["index"]
                g = job["igrp"][s]
                new_by_group[g] = new_by_group.get(g, 0) + 1
        view["after"] = after
        view["new_by_group"] = new_by_group
        view["bands"] = group_bands(run["ratio"], run["error"], after, job["igrp"], job["ngroup"],
                                    limit_1)
        before = after
    return views
