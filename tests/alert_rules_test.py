#!/usr/bin/python3
# Writes tests/alert_rules_test.yml, the promtool test of the shipped alert rules: each case names
# the fault of each metrics file (the series the node exporter would serve follow from it) and the
# alerts expected at a few times; every alert not named is expected silent. The expected
# annotations are rendered here as Prometheus renders the rules' templates, the descriptions
# taken from the rules file itself.
#
#   python3 tests/alert_rules_test.py >tests/alert_rules_test.yml && promtool test rules tests/alert_rules_test.yml
import os

HERE = os.path.dirname(os.path.abspath(__file__))

N = 70          # samples, one a minute, index 0..69
RUNS = 7        # runs at minutes 0, 10, ..., 60
DIR = "/var/lib/prometheus/node-exporter"
RB = "file:///usr/share/doc/equipment-monitoring/README.md.gz#"
ALERTS = ["EquipmentMonitoringStartupStopped", "EquipmentMonitoringUnitFailed",
          "EquipmentMonitoringNoSuccessfulRun", "EquipmentMonitoringMetricsFileNotWritten",
          "EquipmentMonitoringTextfileScrapeError", "EquipmentMonitoringWarningRequestsFailed",
          "EquipmentMonitoringNothingExamined", "EquipmentMonitoringQueryErrors"]
ERRORS = ["timeout", "no_responders", "closed", "other"]
STAGE_FAULTS = {"database": "database", "bus": "message bus", "settings": "settings",
                "terminated": "terminated"}

def enc(vals):
    """promtool's expanding notation of a list of numbers, None (no sample) and "stale"."""
    out = []
    i = 0
    while i < len(vals):
        j = i
        while j + 1 < len(vals) and vals[j + 1] == vals[i]:
            j += 1
        v = vals[i]
        if v is None or v == "stale":
            out += ["_" if v is None else "stale"] * (j - i + 1)
        elif j == i:
            out.append("%g" % v)
        else:
            out.append("%gx%d" % (v, j - i))
        i = j + 1
    return " ".join(out)

class Part:
    """One metrics file on one host: the plain service (shard None) or instance k-n."""
    def __init__(self, host, shard=None, outcome="ok", since=2, systemd=True, devices=3,
                 windows=6, failed=None, query_errors=0, gone_at=None):
        self.host, self.shard, self.outcome, self.since = host, shard, outcome, since
        self.systemd, self.devices, self.windows = systemd, devices, windows
        self.failed = failed or {}
        self.query_errors, self.gone_at = query_errors, gone_at

    def file(self):
        return DIR + "/equipment-monitoring%s.prom" % ("" if not self.shard else "-" + self.shard.replace("/", "-"))

    def unit(self, kind):
        return "equipment-monitoring%s.%s" % ("" if not self.shard else "@" + self.shard.replace("/", "-"), kind)

    def labels(self, extra=""):
        l = ""
        if self.shard:
            l += 'shard="%s",' % self.shard
        l += extra
        return l + 'instance="%s",job="node"' % self.host

    def run_outcome(self, r):
        return self.outcome if r >= self.since else "ok"

    def series(self):
        # per run (-1 .. 6): was the file written, and what it held
        files = {}   # run -> dict of content
        last = None
        mtime = {}
        for r in range(-1, RUNS):
            o = self.run_outcome(r)
            end = 600 * r + 5
            if o in ("config", "unwritten", "stopped", "hung"):
                pass
            else:
                c = {"ts": end, "success": 0 if o in STAGE_FAULTS else 1,
                     "stage": STAGE_FAULTS.get(o),
                     "devices": 0 if o in STAGE_FAULTS or o == "empty" else self.devices,
                     "windows": 0 if o in STAGE_FAULTS or o == "empty" else self.windows,
                     "qerr": self.query_errors if o == "queryerr" else 0,
                     "failed": self.failed if o == "failed" else {}}
                last = c
                files[r] = c
            mtime[r] = last
        out = {}
        def put(name, extra, fn):
            vals = []
            for m in range(N):
                r = (m - 1) // 10 if m >= 1 else -1
                c = mtime[min(r, RUNS - 1)]
                if self.gone_at is not None and m >= self.gone_at:
                    vals.append("stale" if m == self.gone_at else None)
                    continue
                vals.append(fn(c))
            # trailing no-sample runs are dropped
            while vals and vals[-1] is None:
                vals.pop()
            if any(v is not None and v != "stale" for v in vals):
                out['%s{%s}' % (name, self.labels(extra))] = vals
        put("equipment_monitoring_last_run_timestamp_seconds", "", lambda c: c["ts"])
        put("node_textfile_mtime_seconds", 'file="%s",' % self.file(), lambda c: c["ts"])
        put("equipment_monitoring_run_success", "", lambda c: c["success"])
        put("equipment_monitoring_devices", "", lambda c: c["devices"])
        put("equipment_monitoring_windows", "", lambda c: c["windows"])
        put("equipment_monitoring_last_run_query_errors", "", lambda c: c["qerr"])
        for e in ERRORS:
            put("equipment_monitoring_last_run_warning_requests_failed", 'error="%s",' % e,
                lambda c, e=e: c["failed"].get(e, 0))
        for st in sorted(set(STAGE_FAULTS.values())):
            vals = []
            key = None
            # a stage series exists only while the served file holds it; it goes stale after
            prev = None
            for m in range(N):
                r = (m - 1) // 10 if m >= 1 else -1
                c = mtime[min(r, RUNS - 1)]
                v = 1 if c["stage"] == st else None
                if v is None and prev == 1:
                    v = "stale"
                vals.append(v)
                prev = 1 if v == 1 else None
            while vals and vals[-1] is None:
                vals.pop()
            if any(v == 1 for v in vals):
                out['equipment_monitoring_startup_failed_stage{%s}' % self.labels('stage="%s",' % st)] = vals
        if self.systemd:
            trig, failed, activating = [], [], []
            for m in range(N):
                r = m // 10          # the timer started run r at minute 10 r
                o = self.run_outcome(r)
                if self.outcome == "stopped" and r >= self.since:
                    # the timer was stopped at run `since`: the last trigger stays
                    trig.append(600 * (self.since - 1))
                else:
                    trig.append(600 * r)
                # the unit's state after the run that ended at 10 r + 5 s (scraped at 10 r + 1)
                rr = (m - 1) // 10 if m >= 1 else -1
                o2 = self.run_outcome(rr)
                if self.outcome == "stopped" and rr >= self.since:
                    o2 = self.run_outcome(self.since - 1)
                failed.append(1 if o2 in STAGE_FAULTS or o2 == "config" else 0)
                activating.append(1 if o2 == "hung" else 0)
            if self.gone_at is not None:
                # the instance removed altogether: its units go with its file
                for vals in (trig, failed, activating):
                    vals[self.gone_at:] = ["stale"]
            out['node_systemd_timer_last_trigger_seconds{name="%s",instance="%s",job="node"}' % (self.unit("timer"), self.host)] = trig
            for st, vals in (("failed", failed), ("activating", activating)):
                out['node_systemd_unit_state{name="%s",state="%s",type="oneshot",instance="%s",job="node"}' % (self.unit("service"), st, self.host)] = vals
        return out

def fold(s):
    return " ".join(s.split())

def ann(alert, p, **kw):
    sh = p.shard
    part = (" part %s" % sh) if sh else ""
    ofpart = (" of part %s" % sh) if sh else ""
    inst = p.host
    if alert == "EquipmentMonitoringStartupStopped":
        st = kw["stage"]
        if st == "terminated":
            summ = "Equipment monitoring%s on %s was ended by a signal (stage terminated)" % (part, inst)
        else:
            summ = "Equipment monitoring%s on %s stopped at start-up: stage %s" % (part, inst, st)
        desc = RULES[alert]
    elif alert == "EquipmentMonitoringUnitFailed":
        summ = "%s on %s failed before its metrics file could say why: stage config (configuration file or diagnostic log)" % (p.unit("service"), inst)
        desc = RULES[alert].replace("{{ $labels.name }}", p.unit("service"))
    elif alert == "EquipmentMonitoringNoSuccessfulRun":
        summ = "No successful equipment monitoring run%s on %s for 30 minutes" % (ofpart, inst)
        f = kw.get("file")
        desc = RULES[alert].replace("{{ with $labels.file }}{{ . }} {{ end }}", (p.file() + " ") if f else "")
    elif alert == "EquipmentMonitoringMetricsFileNotWritten":
        summ = "The metrics file %s on %s is not written although its timer runs" % (p.file(), inst)
        desc = RULES[alert]
    elif alert == "EquipmentMonitoringTextfileScrapeError":
        summ = "The node exporter on %s cannot read a file of its textfile directory" % inst
        desc = RULES[alert]
    elif alert == "EquipmentMonitoringWarningRequestsFailed":
        e = kw["error"]
        summ = "%d warning request%s failed (%s) in the last run%s on %s" % (
            kw["value"], "" if kw["value"] == 1 else "s", e, ofpart, inst)
        desc = {"no_responders": "No warning service is subscribed to AddWarning: it is down or connected to another bus.",
                "timeout": "The warning service did not answer within 3 s: it is slow or overloaded, or the bus server stalled.",
                "closed": "The bus connection was closed for good during the run (the journal names the server's reason).",
                "other": "Requests the client refused (payload or buffer limits)."}[e] + " Those warnings were not delivered."
    elif alert == "EquipmentMonitoringNothingExamined":
        summ = "The last equipment monitoring run%s on %s examined no device or no window" % (ofpart, inst)
        desc = RULES[alert]
    elif alert == "EquipmentMonitoringQueryErrors":
        summ = "%d database statement%s failed in the last run%s on %s" % (
            kw["value"], "" if kw["value"] == 1 else "s", ofpart, inst)
        desc = RULES[alert]
    return {"summary": summ, "description": fold(desc), "runbook_url": RB + alert.lower()}

def load_rules():
    import yaml
    with open(os.path.join(HERE, "..", "contrib", "equipment-monitoring.rules.yml")) as f:
        d = yaml.safe_load(f)
    return {r["alert"]: r["annotations"]["description"] for r in d["groups"][0]["rules"]}

RULES = load_rules()
SEV = {"EquipmentMonitoringNoSuccessfulRun": "critical"}

def q(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'

def alert_yaml(alert, p, **kw):
    labels = {"severity": SEV.get(alert, "warning"), "instance": p.host, "job": "node"}
    if p.shard and alert != "EquipmentMonitoringTextfileScrapeError":
        labels["shard"] = p.shard
    if alert == "EquipmentMonitoringStartupStopped":
        labels["stage"] = kw["stage"]
    if alert == "EquipmentMonitoringUnitFailed":
        labels["name"] = p.unit("service")
    if alert == "EquipmentMonitoringWarningRequestsFailed":
        labels["error"] = kw["error"]
    if alert == "EquipmentMonitoringMetricsFileNotWritten" or kw.get("file"):
        labels["file"] = p.file()
    a = ann(alert, p, **kw)
    lines = ["          - exp_labels:"]
    for k, v in labels.items():
        lines.append("              %s: %s" % (k, q(v)))
    lines.append("            exp_annotations:")
    for k, v in a.items():
        lines.append("              %s: %s" % (k, q(v)))
    return lines

def case(name, comment, parts, checks, extra_series=None):
    """checks: list of (minute, {alert: [(part, kw), ...]}); alerts not named expect none."""
    L = []
    for c in comment.strip().split("\n"):
        L.append("  # " + c if c else "  #")
    L += ["  - name: %s" % name, "    interval: 1m", "    input_series:"]
    series = {}
    for p in parts:
        series.update(p.series())
    for s, v in (extra_series or {}).items():
        series[s] = v
    for s, v in series.items():
        L.append("      - series: '%s'" % s)
        L.append("        values: '%s'" % (enc(v) if isinstance(v, list) else v))
    L.append("    alert_rule_test:")
    for minute, exp in checks:
        for a in ALERTS:
            L.append("      - eval_time: %dm" % minute)
            L.append("        alertname: %s" % a)
            items = exp.get(a, [])
            if not items:
                L.append("        exp_alerts: []")
            else:
                L.append("        exp_alerts:")
                for p, kw in items:
                    L += alert_yaml(a, p, **kw)
    return L

out = []
out += """# promtool test rules: the alert rules of contrib/equipment-monitoring.rules.yml over the series
# that the node exporter serves, its textfile collector from the job's metrics files and its
# systemd collector from the units, in the faults an operator meets, each on one instance of the
# whole fleet (host a, equipment-monitoring.prom) and on one of two instances of half the fleet
# each (host b, equipment-monitoring-1-2.prom and -2-2.prom, shards "1/2" and "2/2"). Runs start
# every 10 minutes and end 5 s later; a run's file is served from the first scrape after it; every
# case checks every alert at each time named (an alert not listed must not fire).
# Written by tests/alert_rules_test.py: change the cases there and write this file again.
rule_files:
  - ../contrib/equipment-monitoring.rules.yml
evaluation_interval: 1m
tests:""".split("\n")

def hosts(outcome_a, outcome_b, since=2, **kw):
    a = Part("a", None, outcome_a, since, **kw.get("a", {}))
    b1 = Part("b", "1/2", outcome_b, since, **kw.get("b1", {}))
    b2 = Part("b", "2/2", "ok", since, **kw.get("b2", {}))
    return a, b1, b2

# 1. normal
a, b1, b2 = hosts("ok", "ok")
out += case("normal runs", "Every run completes and every warning is answered: nothing fires.",
            [a, b1, b2], [(65, {})])

# 2. database and bus stops
a, b1, b2 = hosts("database", "bus")
out += case("database and bus stop",
            "From the run at minute 20 on, start-up stops at the database on a and at the bus on part 1/2\nof b: told by the first failed run's file, with its stage; 30 minutes on, no successful run.",
            [a, b1, b2],
            [(19, {}),
             (22, {"EquipmentMonitoringStartupStopped": [(a, {"stage": "database"}), (b1, {"stage": "message bus"})]}),
             (52, {"EquipmentMonitoringStartupStopped": [(a, {"stage": "database"}), (b1, {"stage": "message bus"})],
                   "EquipmentMonitoringNoSuccessfulRun": [(a, {}), (b1, {})]})])

# 3. settings and terminated
a, b1, b2 = hosts("settings", "terminated")
out += case("settings stop and runs ended by their time limit",
            "From minute 20 on, start-up stops at a refused setting on a, and systemd ends every run of part\n1/2 of b at its TimeoutStartSec (SIGTERM): the stage says which.",
            [a, b1, b2],
            [(22, {"EquipmentMonitoringStartupStopped": [(a, {"stage": "settings"}), (b1, {"stage": "terminated"})]})])

# 4. config stop: the unit fails, the file stays
a, b1, b2 = hosts("config", "config")
out += case("configuration file stop",
            "From minute 20 on, config.yaml is missing on a and on part 1/2 of b: the job stops before it\nknows its metrics file, whose last content says success; the failed unit tells it at once, and\nthe stale file 30 minutes after the last written one.",
            [a, b1, b2],
            [(19, {}),
             (22, {"EquipmentMonitoringUnitFailed": [(a, {}), (b1, {})]}),
             (52, {"EquipmentMonitoringUnitFailed": [(a, {}), (b1, {})],
                   "EquipmentMonitoringNoSuccessfulRun": [(a, {"file": True}), (b1, {"file": True})]})])

# 5. failed requests
a, b1, b2 = hosts("failed", "failed", since=0,
                  a={"failed": {"no_responders": 4}}, b1={"failed": {"timeout": 2}},
                  b2={"failed": {}})
b2.outcome = "ok"
out += case("failed requests",
            "No warning service on the bus of a (4 warnings), a slow one for part 1/2 of b (2 timeouts):\ntold apart by the error label.",
            [a, b1, b2],
            [(30, {"EquipmentMonitoringWarningRequestsFailed": [(a, {"error": "no_responders", "value": 4}),
                                                                (b1, {"error": "timeout", "value": 2})]})])

# 6. metrics file not written
a, b1, b2 = hosts("ok", "ok")
a.outcome, a.since = "unwritten", 2
b2.outcome, b2.since = "unwritten", 2
c = Part("c", None, "unwritten", 2, systemd=False)
out += case("metrics file not written",
            "From minute 20 on, every run completes but cannot replace its metrics file, on a and on part 2/2\nof b, while their timers go on; c has no systemd collector. The file's own rule tells a and b\n25 minutes after the last written file, and NoSuccessfulRun stays silent for them; for c, the\ncatch-all fires.",
            [a, b1, b2, c],
            [(33, {}),
             (37, {"EquipmentMonitoringMetricsFileNotWritten": [(a, {}), (b2, {})]}),
             (52, {"EquipmentMonitoringMetricsFileNotWritten": [(a, {}), (b2, {})],
                   "EquipmentMonitoringNoSuccessfulRun": [(c, {"file": True})]})])

# 7. timer stopped
a, b1, b2 = hosts("stopped", "stopped")
out += case("timer stopped",
            "The timers of a and of part 1/2 of b are stopped after the run at minute 10: the files go\nstale, NoSuccessfulRun fires 30 minutes after the last run.",
            [a, b1, b2],
            [(39, {}),
             (43, {"EquipmentMonitoringNoSuccessfulRun": [(a, {"file": True}), (b1, {"file": True})]})])

# 8. hung run
a, b1, b2 = hosts("hung", "hung")
out += case("hung run",
            "The run at minute 20 on a and on part 1/2 of b hangs (the unit stays activating while its\ntimer elapses): not a file that cannot be written; NoSuccessfulRun fires 30 minutes after the\nlast file.",
            [a, b1, b2],
            [(39, {}),
             (43, {"EquipmentMonitoringNoSuccessfulRun": [(a, {"file": True}), (b1, {"file": True})]})])

# 9. file gone
a, b1, b2 = hosts("ok", "ok")
b1.gone_at = 25
a.gone_at = 25
out += case("file deleted",
            "The metrics file of a and that of part 1/2 of b are deleted at minute 25 with their units (part\n2/2 goes on): the files' last mtime is still known, so NoSuccessfulRun fires 30 minutes after it.",
            [a, b1, b2],
            [(40, {}),
             (53, {"EquipmentMonitoringNoSuccessfulRun": [(a, {"file": True}), (b1, {"file": True})]})])

# 10. empty or wrong registry
a, b1, b2 = hosts("empty", "queryerr", since=0, b1={"query_errors": 1})
out += case("empty or wrong registry",
            "The registry of a holds no active device; a statement fails in each run of part 1/2 of b (a\ndevice without its data table).",
            [a, b1, b2],
            [(30, {"EquipmentMonitoringNothingExamined": [(a, {})],
                   "EquipmentMonitoringQueryErrors": [(b1, {"value": 1})]})])

# 11. scrape error
a, b1, b2 = hosts("ok", "ok")
extra = {'node_textfile_scrape_error{instance="a",job="node"}': "1x69",
         'node_textfile_scrape_error{instance="b",job="node"}': "0x69"}
out += case("scrape error", "The collector of a cannot read a file of its directory.", [a, b1, b2],
            [(30, {"EquipmentMonitoringTextfileScrapeError": [(a, {})]})], extra)

out += """
  # Six runs in the hour, 5 gap warnings each, scraped every minute: counted once per run, 30;
  # the run before the hour (7 warnings) is not counted.
  - name: counting runs over time
    interval: 1m
    input_series:
      - series: 'equipment_monitoring_last_run_timestamp_seconds{instance="a",job="node"}'
        values: '-295x5 305x9 905x9 1505x9 2105x9 2705x9 3305x4'
      - series: 'equipment_monitoring_last_run_warnings{kind="gap",instance="a",job="node"}'
        values: '7x5 5x54'
    promql_expr_test:
      - expr: >
          sum_over_time((equipment_monitoring_last_run_warnings
            and on (instance, job)
            (equipment_monitoring_last_run_timestamp_seconds
              != equipment_monitoring_last_run_timestamp_seconds offset 1m))[1h:1m])
        eval_time: 60m
        exp_samples:
          - labels: '{kind="gap",instance="a",job="node"}'
            value: 30
      - expr: sum_over_time(equipment_monitoring_last_run_warnings[1h])
        eval_time: 60m
        exp_samples:
          - labels: '{kind="gap",instance="a",job="node"}'
            value: 317""".split("\n")
# blank line between cases
res = []
for line in out:
    if line.startswith("  # ") and res and not res[-1].startswith("  #") and res[-1] != "tests:":
        res.append("")
    res.append(line)
print("\n".join(res))
