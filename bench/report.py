"""The benchmark's report: the rows, the ratio chart, the scaling line and the
text and Markdown tables.
"""

import datetime
import os
import platform
import subprocess

from workloads import (ONE_ENTRY_TARGET, RATIO_TARGETS, RSS_GROWTH_KIB, SCALING_TARGET,
                       describe)



def seconds(value):
    """Four decimals, six below 10 ms, so that a one-entry run keeps its digits."""
    if value is None:
        return "-"
    return f"{value:.4f}" if value >= 0.01 else f"{value:.6f}"


def build_rows(results, quick, rss_base=None):
    """Table rows: ratios of zeltar's median to every other tool of the workload,
    with the target where one applies; `rss_base` gives, per workload, the peak
    memory of a one-entry run in the same mode."""
    rss_base = rss_base or {}
    zeltar = {r.workload: r for r in results if r.tool == "zeltar"}
    rows = []
    for r in results:
        ratio, target = "", ""
        mine = zeltar.get(r.workload)
        if r.tool != "zeltar" and mine and mine.median and r.median:
            value = mine.median / r.median
            ratio = f"{value:.2f}"
            limit = RATIO_TARGETS.get((r.workload, r.tool))
            if limit and not quick:
                wanted = "< 1 (ahead)" if limit == 1.0 else f"<= {limit}"
                met = value < limit if limit == 1.0 else value <= limit
                target = f"{wanted} {'ok' if met else 'MISS'}"
        elif (r.tool == "zeltar" and r.rss_kib is not None and not quick
              and rss_base.get(r.workload)):
            limit = rss_base[r.workload] + RSS_GROWTH_KIB
            target = f"RSS <= {limit} {'ok' if r.rss_kib <= limit else 'MISS'}"
        rows.append([r.workload, r.label,
                     seconds(r.median),
                     f"{100 * r.spread:.0f} %" if r.spread is not None else "-",
                     seconds(r.cpu),
                     str(r.rss_kib) if r.rss_kib is not None else "-",
                     ratio or "-", target, r.check])
    return rows


def scaling_line(results, quick):
    zeltar = {r.workload: r for r in results if r.tool == "zeltar" and r.median}
    if "W2" not in zeltar or "W3" not in zeltar:
        return None
    value = zeltar["W3"].median / zeltar["W2"].median
    line = f"zeltar W3/W2: {value:.2f}"
    if not quick:
        line += f" (target <= {SCALING_TARGET}: {'ok' if value <= SCALING_TARGET else 'MISS'})"
    return line


def one_entry_lines(results, quick):
    """W8's verdicts: a one-entry run with ZELTAR_SYNC=none over GNU tar, in both
    modes, and with the default durability over GNU tar plus the run's two
    flushes; None without W8."""
    w8 = {r.tool: r for r in results if r.workload == "W8" and r.median}
    tar, flushes = w8.get("gnutar"), w8.get("flushes")
    if not tar:
        return None
    lines = []
    pairs = [("zeltar", tar.median, "GNU tar"), ("control", tar.median, "GNU tar")]
    if flushes:
        pairs += [(tool, tar.median + flushes.median, "GNU tar + two flushes")
                  for tool in ("durable", "durable-control")]
    for tool, reference, name in pairs:
        if tool not in w8:
            continue
        value = w8[tool].median / reference
        line = f"W8 verdict: {w8[tool].label} over {name}: {value:.2f}"
        if not quick:
            met = value <= ONE_ENTRY_TARGET
            line += f" (target <= {ONE_ENTRY_TARGET}: {'ok' if met else 'MISS'})"
        lines.append(line)
    return "\n".join(lines)


HEADERS = ["Workload", "Tool", "Median s", "Spread", "CPU s", "Peak RSS KiB", "zeltar/tool",
           "Target", "Check"]


def ratio_chart(results):
    """Markdown bars of zeltar's time divided by each tool's, one line per pair:
    20 characters stand for 1.0, where zeltar and the tool take equally long."""
    zeltar = {r.workload: r for r in results if r.tool == "zeltar" and r.median}
    lines = []
    for r in results:
        mine = zeltar.get(r.workload)
        if r.tool == "zeltar" or not mine or not r.median:
            continue
        value = mine.median / r.median
        width = min(round(value * 20), 80)
        bar = "#" * width + " " * max(0, 20 - width)
        bar = bar[:20] + "|" + bar[20:]
        label = {"args": "args", "rightcase": "right case", "empty": "empty",
                 "before": "before"}.get(r.tool, r.label)
        lines.append(f"{r.workload:<3} zeltar/{label:<10} {value:5.2f} {bar}")
    if not lines:
        return ""
    return ("Chart: zeltar's time over each tool's; # is 0.05, | marks 1.0 (as fast as the tool)\n\n"
            "```\n" + "\n".join(lines) + "\n```")


def text_table(rows):
    widths = [max(len(str(c)) for c in column) for column in zip(HEADERS, *rows)]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip()
             for line in [HEADERS] + rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def tool_versions(gnu_tar, bsdtar, use_hyperfine):
    def first_line(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0].strip()
        except (OSError, IndexError):
            return None
    found = [first_line([gnu_tar, "--version"]) if gnu_tar else None,
             first_line([bsdtar, "--version"]) if bsdtar else None,
             f"Python {platform.python_version()}",
             first_line(["hyperfine", "--version"]) if use_hyperfine else "own timing loop"]
    return [v for v in found if v]


def markdown(rows, scaling, chart, workloads, settings, versions, load):
    now = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    lines = ["# zeltar benchmark results", "",
             f"- Date: {now}",
             f"- Cores: {os.cpu_count()}; machine: {platform.platform()}",
             f"- Tools: {', '.join(versions)}",
             f"- {settings}",
             f"- Load average (1, 5, 15 min) at the start: {load[0]}; at the end: {load[1]}",
             "- Spread: the interquartile range of the runs' times over their median",
             "- Workloads, each appended to a copy of a 100-entry ustar archive: "
             + "; ".join(f"{w.key} {describe(w)}" for w in workloads),
             "", "| " + " | ".join(HEADERS) + " |",
             "|" + "|".join("---" for _ in HEADERS) + "|"]
    lines += ["| " + " | ".join(cell or " " for cell in row) + " |" for row in rows]
    if scaling:
        lines += ["", scaling]
    if chart:
        lines += ["", chart]
    return "\n".join(lines) + "\n"
