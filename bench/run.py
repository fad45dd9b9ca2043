#!/usr/bin/env python3
"""Side-by-side benchmark of the patch engine (through bench/dhv-patch) and reference tools on one synthetic
game served by nginx on the loopback interface. Prints one table of medians and the targets.

Run it through bench/run.sh, which builds the tools and gives it a private network namespace so that the
launcher's local-server port (127.0.0.1:8080) is its own.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LOCAL_PORT = 8080  # the launcher's local-server mode fetches from here (DHV_LOCAL_SERVER)
SLUG = "dhv"


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


MEASURE = None  # the dhv-measure binary


def measure(cmd, cwd=None, env=None, stdout=None, stderr=None, what=None):
    """Runs one command through dhv-measure: wall seconds, CPU seconds (user + system of it and every child
    it waited for), the peak resident set of the largest of those processes, in MiB, and the bytes they passed
    to write calls."""
    fd, result = tempfile.mkstemp(prefix="measure-", suffix=".json")
    os.close(fd)
    try:
        proc = subprocess.run([MEASURE, result] + list(cmd), cwd=cwd, env=env,
                              stdout=subprocess.DEVNULL if stdout is None else stdout,
                              stderr=subprocess.PIPE if stderr is None else stderr)
        if proc.returncode != 0:
            if proc.stderr:
                sys.stderr.write(proc.stderr.decode(errors="replace")[-4000:])
            raise SystemExit(f"benchmark command failed ({proc.returncode}): {what or ' '.join(map(str, cmd))}")
        with open(result) as f:
            m = json.load(f)
    finally:
        os.unlink(result)
    return {"wall": m["wall"], "cpu": m["cpu"], "rss": m["rss_kib"] / 1024.0, "written": m.get("wchar", -1)}


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


class Nginx:
    """nginx on 127.0.0.1 with its own configuration, pid and logs under the work directory."""

    def __init__(self, work, root, port):
        self.prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.prefix, "tmp"), exist_ok=True)
        self.conf = os.path.join(self.prefix, "nginx.conf")
        self.pid_file = os.path.join(self.prefix, "nginx.pid")
        user = "user root root;" if os.geteuid() == 0 else ""
        tmp = os.path.join(self.prefix, "tmp")
        with open(self.conf, "w") as f:
            f.write(f"""{user}
worker_processes auto;
pid {self.pid_file};
error_log {self.prefix}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  log_format bench '$request $body_bytes_sent';
  access_log {self.prefix}/access.log bench;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy; fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
  types {{ }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
""")
        self.pid = None
        self.access_log = os.path.join(self.prefix, "access.log")

    def requests_since(self, mark):
        """Request lines logged after byte offset `mark` of the access log."""
        with open(self.access_log, "rb") as f:
            f.seek(mark)
            return f.read().decode(errors="replace").splitlines()

    def body_bytes_since(self, mark):
        """Body bytes sent for the requests logged after `mark`, and the bundle names they fetched."""
        total, bundles = 0, set()
        for line in self.requests_since(mark):
            parts = line.split()
            if len(parts) < 4 or not parts[-1].isdigit():
                continue
            total += int(parts[-1])
            if "/chunks/" in parts[1]:
                bundles.add(parts[1].rsplit("/", 1)[-1])
        return total, bundles

    def mark(self):
        return os.path.getsize(self.access_log) if os.path.exists(self.access_log) else 0

    def __enter__(self):
        run(["nginx", "-p", self.prefix, "-c", self.conf, "-e", os.path.join(self.prefix, "error.log")])
        for _ in range(100):
            if os.path.exists(self.pid_file):
                break
            time.sleep(0.05)
        with open(self.pid_file) as f:
            self.pid = int(f.read().strip())
        return self

    def __exit__(self, *exc):
        if self.pid:
            try:
                os.kill(self.pid, 15)
            except ProcessLookupError:
                pass
            for _ in range(100):
                try:
                    os.kill(self.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)


def median_of(samples):
    return {k: statistics.median(s[k] for s in samples) for k in samples[0]}


class Bench:
    def __init__(self, a):
        self.a = a
        self.bin = os.path.join(os.path.abspath(a.build_dir), "bench")
        global MEASURE
        MEASURE = os.path.join(self.bin, "dhv-measure")
        self.work = a.work
        self.www = os.path.join(self.work, "www")
        self.base = f"http://127.0.0.1:{LOCAL_PORT}"
        self.cores = os.cpu_count() or 4
        self.rows = []  # (name, basis bytes, median sample)
        self.env = dict(os.environ, DHV_LOCAL_SERVER="1")
        self.env.pop("APPIMAGE", None)

    # -- data -------------------------------------------------------------------------------------------

    def generate(self, out, total_mib, files):
        a = self.a
        cmd = [os.path.join(self.bin, "dhv-gen"), "--out", out, "--total-mib", str(total_mib), "--files",
               str(files), "--large-files", str(a.large_files), "--large-share", str(a.large_share),
               "--chunk-kib", str(a.chunk_kib), "--bundle-mib", str(a.bundle_mib), "--changed", str(a.changed),
               "--kept", str(a.kept), "--seed", str(a.seed)]
        start = time.perf_counter()
        info = json.loads(subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout)
        log(f"generated {out} in {time.perf_counter() - start:.1f}s: {json.dumps(info)}")
        return info

    def changed_files(self, v1_dir, v2_dir):
        """Files of the next version whose content differs from the previous one's (or that are new)."""
        def hashes(d):
            with open(os.path.join(d, "manifest.json")) as f:
                return {e["path"]: (e.get("file_hash", ""), sum(c["length"] for c in e.get("chunks", [])))
                        for e in json.load(f)["manifest"]}
        old, new = hashes(v1_dir), hashes(v2_dir)
        return [(p, size) for p, (h, size) in new.items() if old.get(p, (None,))[0] != h]

    def manifest_paths(self, version_dir):
        with open(os.path.join(version_dir, "manifest.json")) as f:
            doc = json.load(f)
        return [(e["path"], sum(c["length"] for c in e.get("chunks", []))) for e in doc["manifest"]]

    def write_list(self, name, items):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            for item in items:
                f.write(item.encode() + b"\0")
        return path

    def balanced(self, files, per_batch):
        """Files ordered so that consecutive batches of `per_batch` each get a share of the largest ones."""
        ordered = [p for p, _ in sorted(files, key=lambda x: -x[1])]
        batches = max(1, (len(ordered) + per_batch - 1) // per_batch)
        return [ordered[i] for b in range(batches) for i in range(b, len(ordered), batches)]

    def serve(self, version):
        """Points the launcher's local-server URLs at one version."""
        vdir = os.path.join(self.game, version)
        for name, target in (("local.manifest", "manifest.json"), ("chunks", "bundles")):
            link = os.path.join(self.www, name)
            tmp = link + ".new"
            os.symlink(os.path.join(vdir, target), tmp)
            os.replace(tmp, link)

    def prepare_references(self):
        a, w = self.a, self.www
        v1, v2 = os.path.join(self.game, "v1"), os.path.join(self.game, "v2")
        os.makedirs(os.path.join(w, "casync"), exist_ok=True)
        os.makedirs(os.path.join(w, "zsync"), exist_ok=True)
        start = time.perf_counter()
        store = os.path.join(w, "casync", "store")
        for v, d in (("v1", v1), ("v2", v2)):
            run(["casync", "make", "--compression=zstd", f"--store={store}",
                 os.path.join(w, "casync", f"{v}.caidx"), os.path.join(d, "files")], stdout=subprocess.DEVNULL)
        tar = ["tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner", "--format=gnu"]
        self.seed_tar = os.path.join(self.work, "v1.tar")
        run(tar + ["-cf", self.seed_tar, "-C", os.path.join(v1, "files"), "."])
        v2tar = os.path.join(w, "zsync", "v2.tar")
        run(tar + ["-cf", v2tar, "-C", os.path.join(v2, "files"), "."])
        run(["zsyncmake", "-u", "v2.tar", "-o", v2tar + ".zsync", v2tar], stdout=subprocess.DEVNULL)
        log(f"prepared casync store and zsync tars in {time.perf_counter() - start:.1f}s")

    # -- runs -------------------------------------------------------------------------------------------

    def dhv_patch(self, install, version, validate=False, tag=""):
        cmd = [os.path.join(self.bin, "dhv-patch"), "--install-dir", install, "--slug", SLUG, "--version",
               version, "--manifest-url", f"{self.base}/local.manifest", "--chunks-url", f"{self.base}/chunks"]
        if validate:
            cmd.append("--validate")
        if self.a.patch_workers:
            cmd.append(f"--patch-workers={self.a.patch_workers}")
        logf = os.path.join(self.work, "logs", f"dhv-patch-{tag or version}.log")
        with open(logf, "wb") as lf:
            return measure(cmd, env=self.env, stderr=lf, what=f"dhv-patch {tag}, log: {logf}")

    def repeat(self, name, basis, setup, body, runs=None):
        samples = []
        for i in range(runs or self.a.runs):
            if setup:
                setup(i)
            # Untimed: what earlier steps left dirty in the page cache (the generated game, a copied install)
            # is written back now, so that no row is throttled by writeback it did not cause.
            os.sync()
            samples.append(body(i))
        m = median_of(samples)
        self.rows.append((name, basis, m))
        walls = ", ".join(f"{s['wall']:.3f}" for s in samples)
        log(f"{name}: wall {m['wall']:.3f}s cpu {m['cpu']:.2f}s rss {m['rss']:.0f} MiB ({walls})")
        return m

    def resumed_install(self, nginx, inst):
        """A fresh install killed once a third of its bundles are stored, then run again: which bundles the
        second run fetches, against those complete on disk when the first was killed."""
        sizes = {n[:-4]: os.path.getsize(os.path.join(self.game, "v1", "bundles", n))
                 for n in os.listdir(os.path.join(self.game, "v1", "bundles"))}
        shutil.rmtree(inst, ignore_errors=True)
        bundles = os.path.join(inst, SLUG, ".bundles")
        cmd = [os.path.join(self.bin, "dhv-patch"), "--install-dir", inst, "--slug", SLUG, "--version", "1",
               "--manifest-url", f"{self.base}/local.manifest", "--chunks-url", f"{self.base}/chunks"]

        def complete():
            try:
                names = os.listdir(bundles)
            except FileNotFoundError:
                return set()
            done = set()
            for n in names:
                try:
                    if n.endswith(".bin") and os.path.getsize(os.path.join(bundles, n)) == sizes.get(n[:-4]):
                        done.add(n[:-4])
                except FileNotFoundError:
                    pass
            return done

        proc = subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while proc.poll() is None and len(complete()) < max(1, len(sizes) // 3):
            time.sleep(0.005)
        proc.kill()
        proc.wait()
        on_disk = complete()
        os.sync()
        mark = nginx.mark()
        m = self.dhv_patch(inst, "1", tag="resumed")
        fetched = {line.split()[1].rsplit("/", 1)[-1][:-4] for line in nginx.requests_since(mark)
                   if "/chunks/" in line}
        shutil.rmtree(inst, ignore_errors=True)
        self.rows.append(("ours: fresh install resumed after a kill", 0, m))
        log(f"resume: {len(on_disk)} bundles complete on disk at the kill, {len(fetched)} fetched again, "
            f"{len(fetched & on_disk)} of them complete on disk")
        return {"on_disk": len(on_disk), "fetched": len(fetched), "refetched_complete": len(fetched & on_disk),
                "total": len(sizes)}

    def fresh_install_rss(self, game_dir, bytes_):
        """Median peak RSS of fresh installs of another game (the memory-bound check)."""
        saved = self.game
        self.game = game_dir
        self.serve("v1")
        inst = os.path.join(self.work, "inst-rss")
        samples = []
        for i in range(self.a.runs):
            shutil.rmtree(inst, ignore_errors=True)
            samples.append(self.dhv_patch(inst, "1", tag=f"rss-{i}"))
        shutil.rmtree(inst, ignore_errors=True)
        self.game = saved
        return median_of(samples)

    def main(self):
        a = self.a
        os.makedirs(os.path.join(self.work, "logs"), exist_ok=True)
        os.makedirs(self.www, exist_ok=True)
        self.game = os.path.join(self.work, "game")
        info = self.generate(self.game, a.total_mib, a.files)
        b1, b2 = info["v1"]["bytes"], info["v2"]["bytes"]
        self.prepare_references()
        v1files = self.manifest_paths(os.path.join(self.game, "v1"))
        v2files = self.manifest_paths(os.path.join(self.game, "v2"))
        inst_fresh = os.path.join(self.work, "inst-fresh")
        inst_upd = os.path.join(self.work, "inst-update")
        base = os.path.join(self.work, "inst-v1")

        with Nginx(self.work, self.www, LOCAL_PORT) as nginx:
            # Ours.
            self.serve("v1")
            self.repeat("ours: fresh install", b1, lambda i: shutil.rmtree(inst_fresh, ignore_errors=True),
                        lambda i: self.dhv_patch(inst_fresh, "1", tag=f"fresh-{i}"))
            resume = self.resumed_install(nginx, os.path.join(self.work, "inst-resume"))
            os.replace(inst_fresh, base)
            self.serve("v2")

            def fresh_copy(i):
                shutil.rmtree(inst_upd, ignore_errors=True)
                run(["cp", "-a", base, inst_upd])

            update_fetched = set()

            def update_run(i):
                mark = nginx.mark()
                m = self.dhv_patch(inst_upd, "2", tag=f"update-{i}")
                m["downloaded"], fetched = nginx.body_bytes_since(mark)
                update_fetched.update(fetched)
                return m

            update = self.repeat("ours: update N -> N+1", b2, fresh_copy, update_run)
            def warm(directory, listing):
                """Reads files once, untimed: the read-only rows compare hashing, not what the other runs on
                this machine left in the page cache."""
                run(["xargs", "-0", "-a", listing, "cat"], cwd=directory, stdout=subprocess.DEVNULL)

            out = os.path.join(self.work, "out")

            def clean_out(i):
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)

            # The update's own bound: fetching only the bundles it fetched, in parallel, then writing only the
            # files that changed into the page cache. Measured right after the update, in the same state of
            # memory and page cache; its row keeps its place among the references.
            par = a.patch_workers or min(self.cores, 6)
            changed = self.changed_files(os.path.join(self.game, "v1"), os.path.join(self.game, "v2"))
            bound_cfg = os.path.join(self.work, "bound.cfg")
            with open(bound_cfg, "w") as f:
                for n in sorted(update_fetched):
                    f.write(f'url = "{self.base}/chunks/{n}"\noutput = "/dev/null"\n')
            changed_list = self.write_list("changed.list", [p for p, _ in changed])
            v2_files = os.path.join(self.game, "v2", "files")
            bound = self.repeat(f"bound: curl -Z x{par} its bundles + cat changed", b2,
                                lambda i: (clean_out(i), warm(v2_files, changed_list)), lambda i: measure(
                ["sh", "-c", f'curl -s -f -Z --parallel-max {par} -K "$1" && xargs -0 -a "$2" cat > "$3"', "sh",
                 bound_cfg, changed_list, os.path.join(out, "changed.out")], cwd=v2_files))
            bound_row = self.rows.pop()
            game_dir = os.path.join(inst_upd, SLUG)
            hash_list = self.write_list("hash.list", self.balanced(v2files, 4))

            validate = self.repeat("ours: validate-only", b2, lambda i: warm(game_dir, hash_list),
                                   lambda i: self.dhv_patch(inst_upd, "2", validate=True, tag=f"validate-{i}"))
            largest = max(v2files, key=lambda x: x[1])
            target = os.path.join(inst_upd, SLUG, largest[0])

            def damage(i):
                with open(target, "r+b") as f:
                    f.seek(largest[1] // 2)
                    byte = f.read(1)
                    f.seek(largest[1] // 2)
                    f.write(bytes([byte[0] ^ 0x5A]))

            self.repeat(f"ours: repair 1 file ({largest[1] >> 20} MiB)", b2, damage,
                        lambda i: self.dhv_patch(inst_upd, "2", validate=True, tag=f"repair-{i}"))

            # References on the same data from the same server.
            casync = self.repeat("casync extract (seed N)", b2, clean_out, lambda i: measure(
                ["casync", "extract", f"--store={self.base}/casync/store",
                 f"--seed={os.path.join(self.game, 'v1', 'files')}", f"{self.base}/casync/v2.caidx",
                 os.path.join(out, "tree")]), runs=min(a.runs, a.slow_runs))
            zsync = self.repeat("zsync (seed N)", b2, clean_out, lambda i: measure(
                ["zsync", "-q", "-i", self.seed_tar, "-o", os.path.join(out, "v2.tar"),
                 f"{self.base}/zsync/v2.tar.zsync"], cwd=out), runs=min(a.runs, a.slow_runs))
            xxh = self.repeat(f"xargs -P{self.cores} xxhsum -H2", b2, lambda i: warm(game_dir, hash_list),
                              lambda i: measure(
                ["xargs", "-0", "-a", hash_list, f"-P{self.cores}", "-n4", "xxhsum", "-H2"], cwd=game_dir))
            bundles_dir = os.path.join(self.game, "v1", "bundles")
            bundle_names = sorted(os.listdir(bundles_dir))
            bundle_list = self.write_list("bundles.list", bundle_names)
            zstd = self.repeat(f"xargs -P{self.cores} zstd -d -T1", b1, lambda i: warm(bundles_dir, bundle_list),
                               lambda i: measure(
                ["xargs", "-0", "-a", bundle_list, f"-P{self.cores}", "-n2", "zstd", "-d", "-T1", "-q", "-c"],
                cwd=bundles_dir))
            self.rows.append(bound_row)
            self.serve("v1")
            curl_cfg = os.path.join(self.work, "curl.cfg")
            with open(curl_cfg, "w") as f:
                for n in bundle_names:
                    f.write(f'url = "{self.base}/chunks/{n}"\noutput = "/dev/null"\n')
            download = self.repeat(f"curl -Z x{par} (loopback download)", b1, None, lambda i: measure(
                ["curl", "-s", "-f", "-Z", "--parallel-max", str(par), "-K", curl_cfg]))
            http = self.http_body_rows()
            base_game = os.path.join(base, SLUG)
            cat_list = self.write_list("cat.list", [p for p, _ in v1files])
            self.repeat("cat install > /dev/null", b1, lambda i: warm(base_game, cat_list), lambda i: measure(
                ["xargs", "-0", "-a", cat_list, "cat"], cwd=base_game))
            cat_out = os.path.join(out, "cat.out")

            def cat_write(i):
                with open(cat_out, "wb") as f:
                    return measure(["xargs", "-0", "-a", cat_list, "cat"], cwd=base_game, stdout=f)

            cat_w = self.repeat("cat install > file (page-cache write)", b1,
                                lambda i: clean_out(i), cat_write)
            shutil.rmtree(out, ignore_errors=True)

            rss_small = None
            if a.rss_check:
                small_game = os.path.join(self.work, "game-small")
                scale = 4
                info_s = self.generate(small_game, a.total_mib / scale, max(1, a.files // scale))
                rss_small = self.fresh_install_rss(small_game, info_s["v1"]["bytes"])
                shutil.rmtree(small_game, ignore_errors=True)

        crc = self.crc64_rate()
        fresh = self.rows[0][2]
        self.report(info, {
            "update/casync": update["wall"] / casync["wall"],
            "update/zsync": update["wall"] / zsync["wall"],
            "update/bound": update["wall"] / bound["wall"],
            "update_bytes": {"downloaded": update["downloaded"], "written": update["written"],
                             "changed_content": info["changed_share"] * b2,
                             "changed_files": sum(size for _, size in changed), "changed_count": len(changed)},
            "fresh_cpu_per_2gib": fresh["cpu"] / (b1 / 2**31),
            "fresh_rss": fresh["rss"],
            "fresh": (b1 / fresh["wall"]) / min(b1 / zstd["wall"], b1 / download["wall"], b1 / cat_w["wall"]),
            "validate": (b2 / validate["wall"]) / (b2 / xxh["wall"]),
            "rss": (fresh["rss"] / rss_small["rss"]) if rss_small else None,
            "rss_small": rss_small["rss"] if rss_small else None,
            "crc": crc,
            "resume": resume,
            "http": http,
        })

    def http_body_rows(self):
        """One large body through the shared HTTP layer into memory, against curl on the same server: the
        speed ratio (curl's wall / ours)."""
        mib = self.a.http_body_mib
        path = os.path.join(self.www, "http-body.bin")
        block = os.urandom(1 << 20)
        with open(path, "wb") as f:
            for _ in range(mib):
                f.write(block)
        url = f"{self.base}/http-body.bin"
        size = mib << 20
        ours = self.repeat(f"ours: {mib} MiB body through the HTTP layer", size, None, lambda i: measure(
            [os.path.join(self.bin, "dhv-http-get"), url]))
        curl = self.repeat(f"curl {mib} MiB body > /dev/null", size, None, lambda i: measure(
            ["curl", "-s", "-f", "-o", "/dev/null", url]))
        # What ours pays beyond the transfer: taking that much fresh memory, which curl never does.
        self.repeat(f"{mib} MiB of fresh memory, written once", size, None, lambda i: measure(
            [os.path.join(self.bin, "dhv-http-get"), "--fresh-memory", str(mib)]))
        os.unlink(path)
        return curl["wall"] / ours["wall"]

    def crc64_rate(self):
        micro = os.path.join(self.bin, "dhv-bench-micro")
        if not os.path.exists(micro):
            return None
        res = subprocess.run([micro, "--benchmark_filter=BM_Crc64/1048576", "--benchmark_format=json",
                              "--benchmark_min_time=0.2"], check=True, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        rates = [b["bytes_per_second"] for b in json.loads(res.stdout)["benchmarks"]]
        return max(rates) / 1e9 if rates else None

    def report(self, info, r):
        a = self.a
        print()
        print(f"Game: v1 {info['v1']['bytes'] / 2**30:.2f} GiB in {info['v1']['files']} files "
              f"({info['v1']['chunks']} chunks, {info['v1']['bundles']} bundles, "
              f"{info['v1']['bundle_bytes'] / 2**30:.2f} GiB compressed); v2 {info['v2']['bytes'] / 2**30:.2f} GiB "
              f"in {info['v2']['files']} files, {info['changed_share'] * 100:.1f}% of its bytes in new chunks. "
              f"{self.cores} cores, medians of {a.runs} runs ({min(a.runs, a.slow_runs)} of casync and zsync), "
              "warm page cache, dirty pages written back before each run.")
        print("Throughput: bytes of the game version the row produces or reads (v1 for fresh install and its "
              "references, v2 otherwise) per wall second.")
        print()
        head = (f"| {'run':<44} | {'wall s':>8} | {'CPU s':>8} | {'peak RSS MiB':>12} | {'GB/s':>6} "
                f"| {'CPU s/GB':>8} |")
        print(head)
        print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
        for name, basis, m in self.rows:
            rate = f"{basis / m['wall'] / 1e9:>6.2f}" if basis else f"{'-':>6}"
            cpu_gb = f"{m['cpu'] / (basis / 1e9):>8.2f}" if basis else f"{'-':>8}"
            print(f"| {name:<44} | {m['wall']:>8.3f} | {m['cpu']:>8.2f} | {m['rss']:>12.0f} | {rate} | {cpu_gb} |")
        print()
        u = r["update_bytes"]
        mib = 2**20
        print(f"Update N -> N+1: downloaded {u['downloaded'] / mib:.0f} MiB (compressed bundles and manifest) and "
              f"wrote {u['written'] / mib:.0f} MiB (bundles, files, logs), against {u['changed_content'] / mib:.0f} "
              f"MiB of content that truly changed (new chunks), in {u['changed_count']} changed files of "
              f"{u['changed_files'] / mib:.0f} MiB.")
        print()

        def target(label, value, ok, fmt="{:.2f}"):
            shown = "n/a" if value is None else fmt.format(value)
            verdict = "n/a" if value is None else ("met" if ok(value) else "NOT met")
            print(f"- {label}: {shown} -> {verdict}")

        print("Targets:" + (" (a smoke game: fixed costs dominate, the verdicts mean nothing at this size)"
                            if a.smoke else ""))
        target("update wall / casync extract wall (<= 0.5)", r["update/casync"], lambda v: v <= 0.5)
        target("update wall / zsync wall (<= 0.5)", r["update/zsync"], lambda v: v <= 0.5)
        target("update wall / its own bound row (<= 1.5)", r["update/bound"], lambda v: v <= 1.5)
        target("fresh install throughput / slowest of zstd -d, download, cat write (>= 0.9)", r["fresh"],
               lambda v: v >= 0.9)
        target("fresh install CPU s per 2 GiB (<= 6)", r["fresh_cpu_per_2gib"], lambda v: v <= 6)
        target("fresh install peak RSS MiB (<= 200)", r["fresh_rss"], lambda v: v <= 200, "{:.0f}")
        target("validate throughput / xxhsum throughput (>= 0.8)", r["validate"], lambda v: v >= 0.8)
        if r["rss_small"] is not None:
            print(f"  (fresh install of a game 1/4 the size: peak RSS {r['rss_small']:.0f} MiB)")
        target("peak RSS of this game / a quarter-size game (<= 1.2)", r["rss"], lambda v: v <= 1.2)
        target("CRC-64 on one core, GB/s (>= 5)", r["crc"], lambda v: v >= 5)
        target(f"{a.http_body_mib} MiB body through the HTTP layer, speed / curl's (>= 0.8)", r["http"],
               lambda v: v >= 0.8)
        res = r["resume"]
        print(f"- resumed run: of {res['total']} bundles, {res['on_disk']} were complete on disk at the kill; the "
              f"second run fetched {res['fetched']}, {res['refetched_complete']} of them among those -> "
              f"{'met' if res['refetched_complete'] == 0 else 'NOT met'}")


def game_arguments(doc, smoke_help, total_mib, files):
    """The arguments every benchmark of a generated game takes: build, work directory and the game's shape."""
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default="build")
    p.add_argument("--work", help="work directory (default: a new one under $TMPDIR, removed at the end)")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--smoke", action="store_true", help=smoke_help)
    p.add_argument("--total-mib", type=float, default=total_mib)
    p.add_argument("--files", type=int, default=files)
    p.add_argument("--large-files", type=int, default=4)
    p.add_argument("--chunk-kib", type=float, default=1024)
    p.add_argument("--bundle-mib", type=float, default=16)
    p.add_argument("--changed", type=float, default=0.25, help="share of files changed in the next version")
    p.add_argument("--kept", type=float, default=0.6, help="share of a changed file's chunks kept")
    p.add_argument("--seed", type=int, default=1)
    return p


def in_work_dir(a, prefix, body, say):
    """Runs body with a.work set: the given work directory, else a new one removed at the end unless kept."""
    own = a.work is None
    a.work = os.path.abspath(a.work or tempfile.mkdtemp(prefix=prefix))
    os.makedirs(a.work, exist_ok=True)
    try:
        body()
    finally:
        if own and not a.keep:
            shutil.rmtree(a.work, ignore_errors=True)
        elif own:
            say(f"work directory kept: {a.work}")


def main():
    p = game_arguments(__doc__, "a tiny game and 2 runs: checks that it all works", 2048, 2000)
    p.add_argument("--large-share", type=float, default=0.5)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--slow-runs", type=int, default=1,
                   help="runs of the seeded casync extract and zsync, which take minutes on a large game")
    p.add_argument("--patch-workers", type=int, default=0)
    p.add_argument("--http-body-mib", type=int, default=256, help="size of the HTTP layer's body row")
    p.add_argument("--no-rss-check", dest="rss_check", action="store_false",
                   help="skip the fresh installs of a quarter-size game")
    a = p.parse_args()
    if a.smoke:
        a.total_mib, a.files, a.large_files, a.chunk_kib, a.bundle_mib, a.runs = 12, 60, 2, 64, 0.5, 2
        a.slow_runs = 2
        a.rss_check = False
        a.http_body_mib = 16
    for tool in ("nginx", "casync", "zsync", "zsyncmake", "xxhsum", "zstd", "curl", "tar", "xargs"):
        if not shutil.which(tool):
            raise SystemExit(f"missing tool: {tool} (bash scripts/deps.sh installs it)")
    in_work_dir(a, "dhv-bench-", lambda: Bench(a).main(), log)

if __name__ == "__main__":
    main()
