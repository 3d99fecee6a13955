"""Draws the last benchmark run (BUILD/results.json from bench/run.sh) as
docs/bench.png: requests per second at each concurrency for each program,
the median of the rounds with their spread from the slowest to the fastest.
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
          "php": "PHP (php-cgi)", "python": "Python (smtplib)"}
COLOURS = {"vestrano": "#1b6fd1", "baseline": "#7a8794", "calls": "#b5bec7", "php": "#8f5bb5",
           "python": "#d9a21b"}


def main(results, png):
    with open(results) as f:
        run = json.load(f)
    programs = run["programs"]
    levels = sorted(run["runs"][programs[0]], key=int)
    width = 0.8 / len(programs)
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=120)
    for k, name in enumerate(programs):
        rates = [[r[0] for r in run["runs"][name][level]] for level in levels]
        medians = [statistics.median(r) for r in rates]
        spread = [[m - min(r) for m, r in zip(medians, rates)],
                  [max(r) - m for m, r in zip(medians, rates)]]
        xs = [i + (k - (len(programs) - 1) / 2) * width for i in range(len(levels))]
        ax.bar(xs, medians, width, yerr=spread, capsize=3, label=LABELS.get(name, name),
               color=COLOURS.get(name), edgecolor="white")
        for x, m, r in zip(xs, medians, rates):  # above the spread
            ax.annotate("%.0f" % m, (x, max(r)), textcoords="offset points", xytext=(0, 3),
                        ha="center", fontsize=8)
    ax.set_yscale("log")
    ax.set_xticks(range(len(levels)))
    ax.set_xticklabels(["%s at a time" % level for level in levels])
    ax.set_ylabel("requests per second (log scale)")
    ax.set_title("One contact form through lighttpd to an SMTP sink: median of %d rounds of %d s"
                 % (run["rounds"], run["seconds"]), fontsize=10)
    ax.legend(fontsize=8, loc="upper left")
    ax.grid(axis="y", which="both", alpha=0.3)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(png)), exist_ok=True)
    fig.savefig(png)
    print("wrote %s" % png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench", "results.json"),
         sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "docs", "bench.png"))
