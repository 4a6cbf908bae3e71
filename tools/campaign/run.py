"""A robustness campaign over built trees (./test.sh builds them):

    /usr/bin/python3 tools/campaign/run.py [--builds release,asan,tsan] [--mutants N]
        [--sinks none,engine,wave] [--script-seconds S] [--soak-seconds S] [--jobs J] [--seed K]

Mutated fixtures (mutate.py) play through each build and sink
(play_mutant.py, each in its own process with a timeout: a crash, a
sanitizer report, a hang, a freeze or a leak is a finding); the random
scripts of tests/python/script_fuzz.py run for S seconds in each build; a
soak of looped players (soak.py) runs in the release build. Findings go to
build/campaign/findings/; the last line counts plays and findings."""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(ROOT, "tools", "campaign")
OUT = os.path.join(ROOT, "build", "campaign")
TIMEOUT = {"release": 120, "asan": 300, "tsan": 400}


def environment(build):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "build", build, "python"),
               PYTHONDONTWRITEBYTECODE="1", VP_TEST_DATA_DIR=os.path.join(ROOT, "tests", "data"))
    if build in ("asan", "tsan"):
        lib = "libasan.so" if build == "asan" else "libtsan.so"
        runtime = subprocess.run(["g++", f"-print-file-name={lib}"], capture_output=True, text=True).stdout.strip()
        cxx = subprocess.run(["g++", "-print-file-name=libstdc++.so"], capture_output=True, text=True).stdout.strip()
        env["LD_PRELOAD"] = f"{runtime}:{cxx}"
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        env["TSAN_OPTIONS"] = "halt_on_error=1 exitcode=66"
    return env


def run(cmd, env, timeout):
    try:
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout + p.stderr
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"") + (e.stderr or b"")
        return "hang", out.decode(errors="replace") if isinstance(out, bytes) else out


def finding(kind, name, text):
    os.makedirs(os.path.join(OUT, "findings"), exist_ok=True)
    with open(os.path.join(OUT, "findings", name + ".txt"), "w") as f:
        f.write(text)
    print(f"finding: {kind} {name}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--builds", default="release,asan,tsan")
    ap.add_argument("--mutants", type=int, default=300)
    ap.add_argument("--sinks", default="none,engine,wave")
    ap.add_argument("--script-seconds", type=float, default=120)
    ap.add_argument("--soak-seconds", type=float, default=900)
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    builds = [b for b in a.builds.split(",") if b]
    sinks = [s for s in a.sinks.split(",") if s]
    shutil.rmtree(OUT, ignore_errors=True)
    mutants = os.path.join(OUT, "mutants")
    subprocess.run([sys.executable, os.path.join(HERE, "mutate.py"), mutants, str(a.mutants), str(a.seed)],
                   check=True)
    files = sorted(os.listdir(mutants))
    counts = {"plays": 0, "findings": 0}
    jobs = []
    for build in builds:
        env = environment(build)
        for sink in sinks:
            for i, name in enumerate(files):
                cmd = [sys.executable, os.path.join(HERE, "play_mutant.py"), os.path.join(mutants, name), sink]
                if i % 10 == 0:
                    cmd.append("looped")
                jobs.append((build, sink, name, cmd, env))
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = {pool.submit(run, j[3], j[4], TIMEOUT[j[0]]): j for j in jobs}
        for f in concurrent.futures.as_completed(futures):
            build, sink, name, cmd, _ = futures[f]
            rc, text = f.result()
            counts["plays"] += 1
            if rc != 0:
                counts["findings"] += 1
                kind = "hang" if rc == "hang" else ("behaviour" if rc == 3 else f"crash(rc {rc})")
                finding(kind, f"{build}-{sink}-{name}", " ".join(cmd) + "\n" + text)
    print(f"mutants: {counts['plays']} plays ({len(files)} files x {len(sinks)} sinks x "
          f"{len(builds)} builds), {counts['findings']} findings", flush=True)
    scripts = 0
    for build in builds if a.script_seconds > 0 else []:
        rc, text = run([sys.executable, os.path.join(ROOT, "tests", "python", "script_fuzz.py"),
                        str(a.script_seconds), str(a.seed * 100000)], environment(build),
                       a.script_seconds * 3 + 120)
        runs = [l for l in text.splitlines() if l.startswith("Done")]
        print(f"scripts ({build}): rc {rc}; {runs[-1] if runs else text[-300:]}", flush=True)
        scripts += 1
        if rc != 0:
            counts["findings"] += 1
            finding("script", f"{build}-scripts", text)
    if a.soak_seconds > 0:
        rc, text = run([sys.executable, os.path.join(HERE, "soak.py"), str(a.soak_seconds)],
                       environment("release"), a.soak_seconds + 300)
        print(text.strip().splitlines()[-1] if text.strip() else f"soak rc {rc}", flush=True)
        if rc != 0:
            counts["findings"] += 1
            finding("soak", "release-soak", text)
    print(f"campaign: {counts['plays']} mutant plays, {scripts} script runs, "
          f"{counts['findings']} findings")
    return 1 if counts["findings"] else 0


if __name__ == "__main__":
    sys.exit(main())
