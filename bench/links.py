#!/usr/bin/env python3
"""The patch engine over a shaped link: nginx behind bench/shaper.py's relay on the launcher's local-server
port, so that every byte crosses a link of the given rate, delay and resets. Prints one table:

- a fresh install and an update, wall time against curl -Z through the same relay, interleaved run by run;
- bytes fetched against the compressed bytes the run truly needs;
- a run killed once it has fetched a share of its bytes, then run again: bytes fetched again against the
  bytes still missing at the kill;
- runs to Ready, and bytes fetched, on a link that resets connections every few MiB on average.

Byte ratios and run counts hold on a noisy machine; wall times are to be read side by side. Run it through
bench/links.sh, which builds the tools and gives it a private network namespace.
"""

import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (bench/run.py: nginx, dhv-measure)
import shaper  # noqa: E402

UPSTREAM_PORT = 8081
SLUG = bench.SLUG


def log(msg):
    print(f"[links] {msg}", file=sys.stderr, flush=True)


def chunk_keys(manifest):
    """(crc, length) -> compressed length, over every chunk of a manifest."""
    keys = {}
    for f in manifest["manifest"]:
        for c in f.get("chunks", []):
            keys[(c["crc"], c["length"])] = c["length_in_bundle"]
    return keys


class Links:
    def __init__(self, a):
        self.a = a
        self.bin = os.path.join(os.path.abspath(a.build_dir), "bench")
        bench.MEASURE = os.path.join(self.bin, "dhv-measure")
        self.work = a.work
        self.www = os.path.join(self.work, "www")
        self.game = os.path.join(self.work, "game")
        self.base = f"http://127.0.0.1:{bench.LOCAL_PORT}"
        self.env = dict(os.environ, DHV_LOCAL_SERVER="1")
        self.profile = shaper.Profile(a.rate_mbit, a.delay_ms / 2, 0, a.seed)
        self.rows = []  # (name, ours wall or None, curl wall or None, fetched, basis, note)

    def fetched(self):
        return self.relay.counters.snapshot()["answer_bytes"]

    def serve(self, version):
        vdir = os.path.join(self.game, version)
        for name, target in (("local.manifest", "manifest.json"), ("chunks", "bundles")):
            link = os.path.join(self.www, name)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(os.path.join(vdir, target), link)

    def patch_cmd(self, install, version):
        cmd = [os.path.join(self.bin, "dhv-patch"), "--install-dir", install, "--slug", SLUG, "--version",
               version, "--manifest-url", f"{self.base}/local.manifest", "--chunks-url", f"{self.base}/chunks"]
        if self.a.patch_workers:
            cmd.append(f"--patch-workers={self.a.patch_workers}")
        return cmd

    def logfile(self, tag):
        return open(os.path.join(self.work, "logs", f"dhv-patch-{tag}.log"), "wb")

    def ours(self, install, version, tag):
        """One timed run that must end Ready; its wall seconds and the bytes the link carried."""
        before = self.fetched()
        with self.logfile(tag) as lf:
            m = bench.measure(self.patch_cmd(install, version), env=self.env, stderr=lf, what=f"dhv-patch {tag}")
        return m["wall"], self.fetched() - before

    def curl(self, names, tag):
        cfg = os.path.join(self.work, f"curl-{tag}.cfg")
        with open(cfg, "w") as f:
            for n in names:
                f.write(f'url = "{self.base}/chunks/{n}"\noutput = "/dev/null"\n')
        m = bench.measure(["curl", "-s", "-f", "-Z", "--parallel-max", str(self.a.parallel), "-K", cfg])
        return m["wall"]

    def interleaved(self, name, install, version, prepare, curl_names, basis, note):
        """Ours and curl taking turns, `runs` times each; the row has the fastest of each and the fewest
        bytes ours fetched, which it returns."""
        ours_w, curl_w, got = [], [], []
        for i in range(self.a.runs):
            prepare()
            w, b = self.ours(install, version, f"{name.split()[0]}-{i}")
            ours_w.append(w)
            got.append(b)
            curl_w.append(self.curl(curl_names, name.split()[0]))
        self.rows.append((name, min(ours_w), min(curl_w), min(got), basis, note))
        return min(got)

    def killed_then_resumed(self, install, version, needed, prepare, tag):
        """Kills a run once the link carried `kill_at` of `needed` bytes, then runs again: the bytes missing
        at the kill and the bytes the second run fetched."""
        prepare()
        before = self.fetched()
        with self.logfile(f"{tag}-killed") as lf:
            proc = subprocess.Popen(self.patch_cmd(install, version), env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=lf)
            while proc.poll() is None and self.fetched() - before < self.a.kill_at * needed:
                time.sleep(0.002)
            proc.kill()
            proc.wait()
        got = self.fetched() - before
        if got >= needed:
            log(f"{tag}: the run ended before the kill")
        _, again = self.ours(install, version, f"{tag}-resumed")
        return max(needed - got, 0), again

    def runs_to_ready(self, install, version, prepare, tag):
        prepare()
        self.relay.set_profile(shaper.Profile(self.a.rate_mbit, self.a.delay_ms / 2, self.a.reset_mean_mib,
                                              self.a.seed))
        before, resets = self.fetched(), self.relay.counters.snapshot()["resets"]
        runs = 0
        ok = False
        while runs < self.a.max_runs and not ok:
            runs += 1
            with self.logfile(f"{tag}-{runs}") as lf:
                ok = subprocess.run(self.patch_cmd(install, version), env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=lf).returncode == 0
        self.relay.set_profile(self.profile)
        time.sleep(0.05)
        resets = self.relay.counters.snapshot()["resets"] - resets
        return runs if ok else None, self.fetched() - before, resets

    def main(self):
        a = self.a
        os.makedirs(os.path.join(self.work, "logs"), exist_ok=True)
        os.makedirs(self.www, exist_ok=True)
        cmd = [os.path.join(self.bin, "dhv-gen"), "--out", self.game, "--total-mib", str(a.total_mib), "--files",
               str(a.files), "--large-files", str(a.large_files), "--chunk-kib", str(a.chunk_kib),
               "--bundle-mib", str(a.bundle_mib), "--changed", str(a.changed), "--kept", str(a.kept), "--seed",
               str(a.seed)]
        info = json.loads(subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout)
        manifests = {}
        for v in ("v1", "v2"):
            with open(os.path.join(self.game, v, "manifest.json")) as f:
                manifests[v] = json.load(f)
        v1_bundles = sorted(os.listdir(os.path.join(self.game, "v1", "bundles")))
        v1_bytes = sum(os.path.getsize(os.path.join(self.game, "v1", "bundles", n)) for n in v1_bundles)
        old = chunk_keys(manifests["v1"])
        new_chunks = {k: size for k, size in chunk_keys(manifests["v2"]).items() if k not in old}
        new_bytes = sum(new_chunks.values())
        update_bundles = sorted({c["bundle_crc"] + ".bin" for f in manifests["v2"]["manifest"]
                                 for c in f.get("chunks", []) if (c["crc"], c["length"]) in new_chunks})
        log(f"game: {json.dumps(info)}")

        fresh_dir = os.path.join(self.work, "inst-fresh")
        base = os.path.join(self.work, "inst-v1")
        upd = os.path.join(self.work, "inst-update")

        def clean(d):
            return lambda: shutil.rmtree(d, ignore_errors=True)

        def copy_base():
            shutil.rmtree(upd, ignore_errors=True)
            bench.run(["cp", "-a", base, upd])

        with bench.Nginx(self.work, self.www, UPSTREAM_PORT):
            self.relay = shaper.Relay(bench.LOCAL_PORT, UPSTREAM_PORT, self.profile).start()
            try:
                self.serve("v1")
                fresh_fetched = self.interleaved("fresh install", fresh_dir, "1", clean(fresh_dir), v1_bundles,
                                                 v1_bytes, "basis: all compressed bundles")
                shutil.rmtree(base, ignore_errors=True)
                os.replace(fresh_dir, base)
                self.serve("v2")
                update_fetched = self.interleaved("update N -> N+1", upd, "2", copy_base, update_bundles,
                                                  new_bytes,
                                                  "basis: compressed new chunks; curl fetches their bundles whole")

                pct = f"{a.kill_at * 100:g} %"
                missing, again = self.killed_then_resumed(upd, "2", update_fetched, copy_base, "update-kill")
                self.rows.append((f"update killed at {pct}, resumed", None, None, again, missing,
                                  "basis: bytes missing at the kill"))
                self.serve("v1")
                missing, again = self.killed_then_resumed(fresh_dir, "1", fresh_fetched, clean(fresh_dir),
                                                          "fresh-kill")
                self.rows.append((f"fresh install killed at {pct}, resumed", None, None, again, missing,
                                  "basis: bytes missing at the kill"))
                runs, got, resets = self.runs_to_ready(fresh_dir, "1", clean(fresh_dir), "resets")
                shown = f"{runs}" if runs else f"not in {a.max_runs}"
                self.rows.append((f"fresh install, resets every {a.reset_mean_mib:g} MiB", None, None, got,
                                  v1_bytes, f"runs to Ready: {shown} ({resets} resets)"))
                self.runs_to_ready_result = runs
                connections = self.relay.counters.snapshot()
            finally:
                self.relay.stop()
        shutil.rmtree(fresh_dir, ignore_errors=True)
        shutil.rmtree(upd, ignore_errors=True)
        self.report(info, v1_bytes, new_bytes, connections)

    def report(self, info, v1_bytes, new_bytes, connections):
        a = self.a
        mib = 2**20
        print()
        print(f"Link: {self.profile}; curl -Z --parallel-max {a.parallel}. Game: v1 {info['v1']['bytes'] / mib:.0f} "
              f"MiB in {info['v1']['files']} files, {v1_bytes / mib:.1f} MiB of bundles; the update has "
              f"{new_bytes / mib:.1f} MiB of new compressed chunks. Bytes fetched are all the link carried to the "
              f"client (manifest and headers included); walls are the fastest of {a.runs} interleaved runs. "
              f"{connections['connections']} connections in all, at most {connections['peak_connections']} at once.")
        print()
        head = (f"| {'run':<42} | {'ours s':>7} | {'curl s':>7} | {'ours/curl':>9} | {'fetched MiB':>11} "
                f"| {'fetched/basis':>13} | {'note':<60} |")
        print(head)
        print("|" + "|".join("-" * len(c) for c in head.split("|")[1:-1]) + "|")
        for name, ours, curl, fetched, basis, note in self.rows:
            o = f"{ours:>7.2f}" if ours is not None else f"{'-':>7}"
            c = f"{curl:>7.2f}" if curl is not None else f"{'-':>7}"
            r = f"{ours / curl:>9.2f}" if ours is not None and curl else f"{'-':>9}"
            ratio = f"{fetched / basis:>13.2f}" if basis else f"{'-':>13}"
            print(f"| {name:<42} | {o} | {c} | {r} | {fetched / mib:>11.1f} | {ratio} | {note:<60} |")
        print()
        by = {name: (fetched, basis) for name, _, _, fetched, basis, _ in self.rows}

        def target(label, value, ok):
            print(f"- {label}: {'n/a' if value is None else f'{value:.2f}'} -> "
                  f"{'n/a' if value is None else ('met' if ok(value) else 'NOT met')}")

        print("Targets:" + (" (a smoke game on a fast link: it checks that it all works)" if a.smoke else ""))
        f, b = by["update N -> N+1"]
        target("update bytes fetched / new compressed bytes (<= 1.1)", f / b if b else None, lambda v: v <= 1.1)
        for name in by:
            if "killed" in name:
                f, b = by[name]
                target(f"{name}: fetched again / missing at the kill (<= 1.2)", f / b if b else None,
                       lambda v: v <= 1.2)
        runs = self.runs_to_ready_result
        print(f"- runs to Ready with resets every {a.reset_mean_mib:g} MiB on average (1): "
              f"{runs if runs else 'not reached'} -> {'met' if runs == 1 else 'NOT met'}")


def main():
    p = bench.game_arguments(__doc__, "a tiny game on a fast link: checks that it all works", 256, 200)
    p.add_argument("--rate-mbit", type=float, default=50)
    p.add_argument("--delay-ms", type=float, default=80, help="round trip added by the link")
    p.add_argument("--reset-mean-mib", type=float, default=8)
    p.add_argument("--kill-at", type=float, default=0.9, help="share of the run's bytes fetched at the kill")
    p.add_argument("--max-runs", type=int, default=6, help="runs tried for Ready on the resetting link")
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--parallel", type=int, default=6, help="curl's --parallel-max")
    p.add_argument("--patch-workers", type=int, default=0)
    a = p.parse_args()
    if a.smoke:
        a.total_mib, a.files, a.large_files, a.chunk_kib, a.bundle_mib = 12, 40, 2, 64, 1
        a.rate_mbit, a.delay_ms, a.reset_mean_mib, a.runs = 400, 4, 1, 1
    for tool in ("nginx", "curl", "cp"):
        if not shutil.which(tool):
            raise SystemExit(f"missing tool: {tool} (bash scripts/deps.sh installs it)")
    bench.in_work_dir(a, "dhv-links-", lambda: Links(a).main(), log)

if __name__ == "__main__":
    main()
