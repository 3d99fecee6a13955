"""Draws the last benchmark run (BUILD/results.json from bench/run.sh) as
docs/bench.png: requests per second at each concurrency for each program,
the median of the rounds with their spread from the slowest to the fastest;
the CGI round, and beside it the FastCGI round when the run has one.
Usage: python3 bench/plot.py [RESULTS_JSON [PNG]]"""

import json
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LABELS = {"vestrano": "Vestrano", "baseline": "smallest C program", "calls": "C + required calls",
          "php": "PHP (php-cgi)", "python": "Python (smtplib)",
          "vestrano-fcgi": "Vestrano's responder", "floor": "C floor (FCGX_Accept_r)",
          "php-fpm": "PHP-FPM", "fcgiwrap": "nginx + fcgiwrap + vestrano.cgi",
          "lighttpd-cgi": "lighttpd + vestrano.cgi"}
COLOURS = {"vestrano": "#1b6fd1", "baseline": "#7a8794", "calls": "#b5bec7", "php": "#8f5bb5",
           "python": "#d9a21b", "vestrano-fcgi": "#1b6fd1", "floor": "#7a8794",
           "php-fpm": "#8f5bb5", "fcgiwrap": "#5fa35a", "lighttpd-cgi": "#9cc3ea"}
FASTCGI = ("vestrano-fcgi", "floor", "php-fpm", "fcgiwrap", "lighttpd-cgi")


def bars(ax, programs, levels, rates_of, title):
    """Grouped bars: for each level, each program's median of the rounds with
    the spread from the slowest to the fastest."""
    width = 0.8 / len(programs)
    for k, name in enumerate(programs):
        rates = [rates_of(name, level) for level in levels]
        medians = [statistics.median(r) for r in rates]
        spread = [[m - min(r) for m, r in zip(medians, rates)],
                  [max(r) - m for m, r in zip(medians, rates)]]
        xs = [i + (k - (len(programs) - 1) / 2) * width for i in range(len(levels))]
        ax.bar(xs, medians, width, yerr=spread, capsize=3, label=LABELS.get(name, name),
               color=COLOURS.get(name), edgecolor="white")
        for x, m, r in zip(xs, medians, rates):  # above the spread
            ax.annotate("%.0f" % m, (x, max(r)), textcoords="offset points", xytext=(0, 3),
                        ha="center", fontsize=7)
    ax.set_yscale("log")
    ax.set_xticks(range(len(levels)))
    ax.set_xticklabels(["%s at a time" % level for level in levels])
    ax.set_ylabel("requests per second (log scale)")
    ax.set_title(title, fontsize=9)
    ax.legend(fontsize=7, loc="upper left")
    ax.grid(axis="y", which="both", alpha=0.3)


def main(results, png):
    with open(results) as f:
        run = json.load(f)
    programs = run["programs"]
    levels = sorted(run["runs"][programs[0]], key=int)
    fastcgi = (run.get("fastcgi") or {}).get("runs")
    panels = 2 if fastcgi else 1
    fig, axes = plt.subplots(1, panels, figsize=(8 * panels, 4.5), dpi=120, squeeze=False)
    bars(axes[0][0], programs, levels, lambda name, level: [r[0] for r in run["runs"][name][level]],
         "The CGI round: one contact form through lighttpd to an SMTP sink,\n"
         "median of %d rounds of %d s" % (run["rounds"], run["seconds"]))
    if fastcgi:
        names = [n for n in FASTCGI if any(key.startswith(n + " c=") for key in fastcgi)]
        fast_levels = sorted({key.split(" c=")[1] for key in fastcgi}, key=int)
        bars(axes[0][1], names, fast_levels,
             lambda name, level: [r[0] for r in fastcgi["%s c=%s" % (name, level)]],
             "The FastCGI round: the same form through nginx (4 workers each),\n"
             "lighttpd's CGI beside it")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(png)), exist_ok=True)
    fig.savefig(png)
    print("wrote %s" % png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench", "results.json"),
         sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "docs", "bench.png"))
