#!/usr/bin/env python3
"""Every figure of the playground supervisor beside its yardstick, in one run.

Run by bench/run.sh as the account that owns the playgrounds, with
CORVANE_PLAYGROUND_ROOT and CORVANE_PLAYGROUND_HOME set:

    figures.py PROGRAM HELPERS_DIR RUNS ROWS

Each figure is measured RUNS times, each time right beside its yardstick, and
reported as medians and the median of the per-run ratios:

  start     `--cli start` of a stopped playground, against the floor: the
            same three servers started by hand with exactly the arguments,
            environment, working folders and files the supervisor gave them
            (read from /proc while they ran), each awaited as tightly as a
            program can (the database: its socket, then PHP's login; the site:
            its ready answer)
  stop      `--cli stop`, against ending those hand-started servers (SIGTERM,
            waiting for each to end)
  status    `--cli status`, against reading its records (`cat` of
            playground.json and the process records); each side is run 20
            times from one shell, so neither pays Python's process start
  front     the front page of the running demo, median of 50 requests,
            against the same page from the servers started by hand
  create    `--cli create` (demo), against the same steps by hand: copy the
            site, unpack the start's files, bootstrap the data folder, start
            the server, `gunzip | mariadb` the start's dump, Joomla's user:add,
            stop the server
  restore   `--cli restore` of a demo playground (which makes a safety
            backup and starts the playground), against the same by hand:
            `mariadb-dump | gzip -6` and `tar czf` for the safety copy, then
            the running servers ended (SIGTERM to each, waiting for it),
            unpack, bootstrap, start, `gunzip | mariadb`, the administrator's
            password hashed and set, and the web servers up to the ready
            answer
  dump      the supervisor's dump (its real path: the tool's text through
            the supervisor's compression) of ROWS wide rows (text, FLOAT,
            DATETIME, BLOB) and of 5 x ROWS small rows (numbers only),
            against `mariadb-dump --single-transaction | gzip -6`
  load      the supervisor's load of that dump, against `gunzip | mariadb`;
            every table's checksum is compared after the round trip
  memory    what each further running playground adds: the anonymous and
            shared memory and the page tables of its servers (PHP with its
            workers), proportional shares summed, in MB (10^6 bytes); the
            program code's file pages are shared with every other copy and
            left out. Measured once started and again after the front page
            runs (what serving pages left in the workers and the database);
            PSS is shown beside it.

Aims (ratios of medians): start <= 1.1, stop <= 1.2, status <= 1.5,
create <= 0.5, restore <= 0.6 (demo) and <= 0.9 (with ROWS more rows),
dump <= 0.7 (wide) and <= 0.8 (small), load <= 0.75 and <= 0.85,
front page <= 1.0, memory <= 45 MB. Export and import: bench/transfer.sh.
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PROG, HELPERS, RUNS, ROWS = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
HOME = os.environ["CORVANE_PLAYGROUND_HOME"]
ROOT = os.environ["CORVANE_PLAYGROUND_ROOT"]
RUNTIME = os.path.join(ROOT, "runtime", "linux-" + os.uname().machine)
MARIADBD = os.path.join(RUNTIME, "mariadb/bin/mariadbd")
SHARE = os.path.join(RUNTIME, "mariadb/share")
PHP = os.path.join(RUNTIME, "php/php")
READY = "/index.php?option=com_ajax&plugin=corvaneplayground&group=system&format=json&task=ready"
PROBE = ("mysqli_report(MYSQLI_REPORT_OFF);"
         "$m=@mysqli_connect(null,getenv('U'),getenv('P'),getenv('N'),0,getenv('S'));"
         "exit($m && @mysqli_query($m,'SELECT 1') ? 0 : 1);")


def now():
    return time.monotonic()


def cli(*args, check=True):
    r = subprocess.run([PROG, "--cli", *args], capture_output=True, text=True)
    if check and r.returncode != 0:
        sys.exit(f"bench: {' '.join(args)} failed: {r.stderr.strip()}")
    return r


def timed(fn):
    t = now()
    fn()
    return now() - t


def pgdir(pid):
    return os.path.join(HOME, "playgrounds", pid)


def record(pid, role):
    try:
        with open(os.path.join(pgdir(pid), "run", role + ".pid")) as f:
            return json.load(f)["pid"]
    except OSError:
        return None


def creds(pid):
    with open(os.path.join(pgdir(pid), "credentials.json")) as f:
        return json.load(f)


def create():
    out = cli("create", "--json").stdout
    return re.search(r'"id": "(pg-[0-9a-z]+)"', out).group(1)


# ---- processes started by hand ---------------------------------------------

def spec(pid):
    """What the running child `pid` was given: argv, environment, folder, log."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        # A first start's accounts file is gone once the server answered.
        argv = [a.decode() for a in f.read().split(b"\0") if a and not a.startswith(b"--init-file=")]
    with open(f"/proc/{pid}/environ", "rb") as f:
        env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
    return {"argv": argv, "env": env, "cwd": os.readlink(f"/proc/{pid}/cwd"),
            "log": os.readlink(f"/proc/{pid}/fd/1")}


def php_spec(pid, playground):
    """PHP-FPM writes its title over its arguments and environment, so its
    command is put together again from the supervisor's recipe (the
    playground's php-fpm.conf and php.ini, the PHP processes' environment)."""
    d = pgdir(playground)
    run = os.path.join(d, "run")
    s = {"argv": [os.path.join(RUNTIME, "php/php-fpm"), "-F", "-y", os.path.join(run, "php-fpm.conf"),
                  "-c", os.path.join(run, "php.ini")],
         "cwd": os.readlink(f"/proc/{pid}/cwd"), "log": os.readlink(f"/proc/{pid}/fd/1")}
    tmp = os.path.join(d, "tmp")
    env = {k: v for k, v in os.environ.items() if k in ("HOME", "USER", "LOGNAME", "LANG")}
    env.update({"PATH": "/usr/bin:/bin", "PHP_INI_SCAN_DIR": "", "TMPDIR": tmp, "TMP": tmp,
                "TEMP": tmp, "CORVANE_DATA_DIR": os.path.join(d, "private"),
                "CORVANE_PLAYGROUND": playground, "CORVANE_DISTRIBUTION": "linux"})
    s["env"] = env
    return s


def specs_of(playground):
    return {"db": spec(record(playground, "db")), "php": php_spec(record(playground, "php"), playground),
            "web": spec(record(playground, "web"))}


def launch(s):
    log = open(s["log"], "ab")
    p = subprocess.Popen(s["argv"], env=s["env"], cwd=s["cwd"], stdin=subprocess.DEVNULL,
                         stdout=log, stderr=log, start_new_session=True)
    log.close()
    return p


def wait_for(cond, timeout=90, gap=0.002, what="a server"):
    end = now() + timeout
    while not cond():
        if now() > end:
            sys.exit(f"bench: timed out waiting for {what}")
        time.sleep(gap)


def php_login(sock, user, password, db):
    env = {"PATH": "/usr/bin:/bin", "PHP_INI_SCAN_DIR": "", "U": user, "P": password, "N": db,
           "S": sock}
    return subprocess.run([PHP, "-c", PHPINI, "-r", PROBE], env=env).returncode == 0


def site_ready(port, pid):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{READY}", timeout=10) as r:
            j = json.loads(r.read())
            return r.headers.get("X-Corvane-Playground") == pid and j.get("ready") is True
    except Exception:
        return False


def pss_kb(pids, field="Pss:"):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pte_kb(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmPTE:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def own_kb(pids):
    """Anonymous + shared memory (proportional shares, so PHP's workers and
    their master are not counted twice) + page tables."""
    return pss_kb(pids, "Pss_Anon:") + pss_kb(pids, "Pss_Shmem:") + pte_kb(pids)


def mb(kb):
    return kb * 1024 / 1e6


def looped(argv, n=20):
    """Seconds per run of argv, run n times from one shell."""
    script = 'for _ in $(seq %d); do "$@" >/dev/null 2>&1; done' % n
    return timed(lambda: subprocess.run(["bash", "-c", script, "bash", *argv])) / n


def front_page(port, n=50):
    times = []
    for _ in range(n):
        t = now()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30) as r:
            r.read()
        times.append(now() - t)
    return statistics.median(times)


def wait_site(procs, web, port, pid, what):
    """The site's ready answer; Caddy is started again when it ended, as it
    does when the port it is given is not free yet."""
    end = now() + 90
    while not site_ready(port, pid):
        if procs[-1].poll() is not None:
            time.sleep(0.05)
            procs[-1] = launch(web)
        if now() > end:
            sys.exit(f"bench: timed out waiting for {what}")
        time.sleep(0.002)


def group(pgid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    st = f.read()
                if int(st[st.rindex(")") + 2:].split()[2]) == pgid:
                    out.append(int(d))
            except (OSError, ValueError):
                pass
    return out


# ---- the figures -----------------------------------------------------------

results = {}


def note(name, ours, yardstick):
    results.setdefault(name, []).append((ours, yardstick))


def start_stop_status(pid):
    global PHPINI
    d = pgdir(pid)
    run = os.path.join(d, "run")
    cr = creds(pid)
    db = cr["database"]
    for _ in range(RUNS):
        t_start = timed(lambda: cli("start", pid))
        specs = specs_of(pid)
        procs = {"db": [record(pid, "db")], "php": group(record(pid, "php")),
                 "web": [record(pid, "web")]}
        mem = {r: own_kb(ps) for r, ps in procs.items()}
        mem["pss"] = sum(pss_kb(ps) for ps in procs.values())
        results.setdefault("memory", []).append(mem)
        saved = {n: open(os.path.join(run, n), "rb").read()
                 for n in ("php.ini", "php-fpm.conf", "Caddyfile")}
        port = json.load(open(os.path.join(d, "playground.json")))["ports"]["web"]
        recs = [os.path.join(d, "playground.json")] + [os.path.join(run, r + ".pid")
                                                      for r in ("web", "php", "db")]
        note("status", looped([PROG, "--cli", "status", pid]), looped(["cat", *recs]))
        t_front = front_page(port)
        # Once its pages were shown the PHP workers and the database hold
        # what serving them took; a playground in use costs that.
        used = {r: own_kb(ps) for r, ps in procs.items()}
        results.setdefault("memory used", []).append(used)
        t_stop = timed(lambda: cli("stop", pid))

        # The floor: the same servers by hand, from the same files.
        for n, data in saved.items():
            with open(os.path.join(run, n), "wb") as f:
                f.write(data)
        PHPINI = os.path.join(run, "php.ini")
        sock = next(a.split("=", 1)[1] for a in specs["db"]["argv"] if a.startswith("--socket="))
        t0 = now()
        procs = [launch(specs["db"])]
        wait_for(lambda: os.path.exists(sock), what="the socket")
        wait_for(lambda: php_login(sock, db["user"], db["password"], db["name"]), gap=0.005,
                 what="the login")
        procs.append(launch(specs["php"]))
        procs.append(launch(specs["web"]))
        wait_site(procs, specs["web"], port, pid, "the site")
        floor_start = now() - t0
        note("front", t_front, front_page(port))
        t0 = now()
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            p.wait()
        floor_stop = now() - t0
        for n in os.listdir(run):
            if n != "lock":
                path = os.path.join(run, n)
                shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        note("start", t_start, floor_start)
        note("stop", t_stop, floor_stop)


def mysql(sock, password, *args, **kw):
    env = dict(os.environ, MYSQL_PWD=password)
    return subprocess.run(["mariadb", "--no-defaults", f"--socket={sock}", "--user=root", *args],
                          env=env, check=True, **kw)


def bootstrap(args, cr):
    """A new data folder as a playground's first start makes it: the system
    tables, the root password, the site's database and account."""
    scripts = b"create database if not exists mysql;\nuse mysql;\n"
    for n in ("mariadb_system_tables.sql", "mariadb_performance_tables.sql",
              "mariadb_system_tables_data.sql", "fill_help_tables.sql",
              "maria_add_gis_sp_bootstrap.sql"):
        scripts += open(os.path.join(SHARE, n), "rb").read() + b"\n"
    scripts += (f"FLUSH PRIVILEGES;\nALTER USER 'root'@'localhost' IDENTIFIED BY '{cr['rootPassword']}';\n"
                f"CREATE DATABASE {cr['name']} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"
                f"CREATE USER '{cr['user']}'@'localhost' IDENTIFIED BY '{cr['password']}';\n"
                f"GRANT ALL PRIVILEGES ON {cr['name']}.* TO '{cr['user']}'@'localhost';\n"
                "FLUSH PRIVILEGES;\n").encode()
    subprocess.run([MARIADBD, *args, "--bootstrap"], input=scripts, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


PHP_ENV = {"PATH": "/usr/bin:/bin", "PHP_INI_SCAN_DIR": "", "HOME": os.environ.get("HOME", "")}


def admin_by_hand(sock, cr):
    """The "admin" step of a creation and of a restore: the administrator's
    password hashed anew and the account unblocked and made a Super User."""
    hashed = subprocess.run([PHP, "-n", "-r", "echo password_hash(fgets(STDIN), PASSWORD_BCRYPT);"],
                            input="Pw-by-hand-123456", text=True, env=PHP_ENV, check=True,
                            stdout=subprocess.PIPE).stdout
    mysql(sock, cr["rootPassword"], cr["name"], "-e",
          f"UPDATE cp_users SET password = '{hashed}', block = 0, requireReset = 0, activation = '' "
          "WHERE username = 'admin'; INSERT IGNORE INTO cp_user_usergroup_map (user_id, group_id) "
          "SELECT id, 8 FROM cp_users WHERE username = 'admin';")


def create_by_hand(template_pg):
    """The steps of a creation by hand, in a folder of their own."""
    work = tempfile.mkdtemp(prefix="byhand-", dir=HOME)
    site = os.path.join(work, "site")
    shutil.copytree(os.path.join(ROOT, "bundle/site"), site)
    subprocess.run(["tar", "-xzf", os.path.join(ROOT, "bundle/start/demo/files.tar.gz"), "-C", site],
                   check=True)
    for f in ("db", "tmp", "logs", "run"):
        os.makedirs(os.path.join(work, f), mode=0o700)
    sock = os.path.join(work, "run/db.sock")
    src = pgdir(template_pg)
    args = [a.replace(src, work) for a in DB_ARGS]
    args = [a for a in args if not a.startswith("--socket=")] + [f"--socket={sock}"]
    with open(os.path.join(src, "site/configuration.php")) as f:
        conf = f.read().replace(src, work)
    with open(os.path.join(site, "configuration.php"), "w") as f:
        f.write(conf)
    cr = creds(template_pg)["database"]
    bootstrap(args, cr)
    server = subprocess.Popen([MARIADBD, *args], cwd=os.path.join(work, "db"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    log = os.path.join(work, "logs/db.log")
    wait_for(lambda: os.path.exists(sock), what="the socket by hand: " + " ".join(args) + "\n" +
             (open(log).read()[-2000:] if os.path.exists(log) else "no log"))
    wait_for(lambda: subprocess.run(["mariadb", "--no-defaults", f"--socket={sock}", "--user=root",
                                     "-e", "SELECT 1"], env=dict(os.environ, MYSQL_PWD=cr["rootPassword"]),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
             what="the login by hand")
    gz = subprocess.Popen(["gunzip", "-c", os.path.join(ROOT, "bundle/start/demo/db.sql.gz")],
                          stdout=subprocess.PIPE)
    mysql(sock, cr["rootPassword"], cr["name"], stdin=gz.stdout)
    gz.wait()
    subprocess.run([PHP, "-c", os.path.join(HOME, "bench-php.ini"), "cli/joomla.php", "user:add",
                    "--username=admin", "--name=Administrator", "--email=admin@example.invalid",
                    "--usergroup=Super Users"], cwd=site, input="Pw-by-hand-123456\n", text=True,
                   env=PHP_ENV, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    admin_by_hand(sock, cr)
    server.send_signal(signal.SIGTERM)
    server.wait()
    return work


def creates():
    global DB_ARGS
    for _ in range(RUNS):
        t = now()
        pid = create()
        ours = now() - t
        # The server's arguments as the supervisor gives them, from a start.
        cli("start", pid)
        DB_ARGS = spec(record(pid, "db"))["argv"][1:]
        shutil.copy(os.path.join(pgdir(pid), "run/php.ini"), os.path.join(HOME, "bench-php.ini"))
        cli("stop", pid)
        t = now()
        work = create_by_hand(pid)
        by_hand = now() - t
        shutil.rmtree(work, ignore_errors=True)
        note("create", ours, by_hand)
        cli("delete", pid, "--yes", check=False)


def end_server(server, role):
    """SIGTERM to a server that is not this process's child, and the wait
    until it has ended (a zombie has)."""
    if server is None:
        return
    try:
        os.kill(server, signal.SIGTERM)
    except ProcessLookupError:
        return

    def gone():
        try:
            with open(f"/proc/{server}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True
    wait_for(gone, what=f"the {role} server to end")


def restores(pid, label="restore"):
    d = pgdir(pid)
    out = cli("backup", pid)
    name = re.search(r"backup (\S+): [0-9.]+ MiB", out.stdout + out.stderr).group(1)
    cr = creds(pid)["database"]
    for _ in range(RUNS):
        # Backups are named to the second, and a backup waits until its
        # name is free: the restore that put the data back a moment ago
        # made one, so this one starts in a second of its own, as any
        # restore a person runs does.
        time.sleep(1.02 - time.time() % 1.0)
        ours = timed(lambda: cli("restore", pid, "--backup", name))
        specs = specs_of(pid)
        saved = {n: open(os.path.join(d, "run", n), "rb").read()
                 for n in ("php.ini", "php-fpm.conf", "Caddyfile")}
        port = json.load(open(os.path.join(d, "playground.json")))["ports"]["web"]
        sock = next(a.split("=", 1)[1] for a in specs["db"]["argv"] if a.startswith("--socket="))
        # By hand, on the running playground: the safety copy first.
        work = tempfile.mkdtemp(prefix="restore-", dir=HOME)
        t0 = now()
        with open(os.path.join(work, "db.sql.gz"), "wb") as out:
            env = dict(os.environ, MYSQL_PWD=cr["rootPassword"])
            dump = subprocess.Popen(["mariadb-dump", "--no-defaults", f"--socket={sock}", "--user=root",
                                     "--single-transaction", cr["name"]], stdout=subprocess.PIPE, env=env)
            subprocess.run(["gzip", "-6"], stdin=dump.stdout, stdout=out, check=True)
            dump.wait()
        subprocess.run(["tar", "-czf", os.path.join(work, "files.tar.gz"), "-C", d, "site", "private"],
                       check=True)
        t_copy = now() - t0
        # The restore ends the running servers, so the steps by hand do too:
        # SIGTERM to each in turn, as the program's stop sends it, waiting
        # for each to end. The program's stop then only clears the records.
        t0 = now()
        for role in ("web", "php", "db"):
            end_server(record(pid, role), role)
        t_stop = now() - t0
        cli("stop", pid)
        for n, data in saved.items():
            with open(os.path.join(d, "run", n), "wb") as f:
                f.write(data)
        t0 = now()
        shutil.rmtree(os.path.join(d, "db"))
        subprocess.run(["tar", "-xzf", os.path.join(d, "backups", name, "files.tar.gz"), "-C", d],
                       check=True)
        os.makedirs(os.path.join(d, "db"), mode=0o700)
        args = specs["db"]["argv"][1:]
        bootstrap(args, cr)
        procs = [launch(specs["db"])]
        log = os.path.join(d, "logs/db.log")
        wait_for(lambda: os.path.exists(sock), what="the restored socket by hand: " +
                 (open(log).read()[-1500:] if os.path.exists(log) else "no log"))
        wait_for(lambda: subprocess.run(["mariadb", "--no-defaults", f"--socket={sock}", "--user=root",
                                         "-e", "SELECT 1"], env=dict(os.environ, MYSQL_PWD=cr["rootPassword"]),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
                 what="the restored login by hand")
        gz = subprocess.Popen(["gunzip", "-c", os.path.join(d, "backups", name, "db.sql.gz")],
                              stdout=subprocess.PIPE)
        mysql(sock, cr["rootPassword"], cr["name"], stdin=gz.stdout)
        gz.wait()
        # The restore gives the administrator the present password, as
        # the program's does after its load.
        admin_by_hand(sock, cr)
        procs.append(launch(specs["php"]))
        procs.append(launch(specs["web"]))
        wait_site(procs, specs["web"], port, pid, "the restored site by hand")
        by_hand = t_copy + t_stop + now() - t0
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            p.wait()
        for n in os.listdir(os.path.join(d, "run")):
            if n != "lock":
                path = os.path.join(d, "run", n)
                shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        shutil.rmtree(work, ignore_errors=True)
        note(label, ours, by_hand)
        # Put the playground's own data folder back for the next run.
        cli("restore", pid, "--backup", name)
    cli("stop", pid)


WIDE = ("CREATE TABLE cp_bench_wide (id INT NOT NULL PRIMARY KEY, owner INT NOT NULL,"
        " title VARCHAR(120) NOT NULL, body TEXT, ratio FLOAT, price DECIMAL(10,2),"
        " created DATETIME NOT NULL, blob_part BLOB, KEY (owner)) ENGINE=InnoDB;"
        "INSERT INTO cp_bench_wide SELECT seq, seq % 977,"
        " CONCAT('Item ', seq, ' it''s \"quoted\"; ', LEFT(MD5(seq), 12)),"
        " IF(seq % 10 = 0, NULL, CONCAT(REPEAT(SHA2(seq, 256), 2), '\\n', 'line two')),"
        " seq / 7, (seq % 100000) / 100, '2024-01-01' + INTERVAL seq SECOND, UNHEX(SHA2(seq, 256))"
        " FROM seq_1_to_{rows};")
SMALL = ("CREATE TABLE cp_bench_small (id INT NOT NULL PRIMARY KEY, item INT NOT NULL,"
         " qty SMALLINT, amount DECIMAL(10,2), KEY (item)) ENGINE=InnoDB;"
         "INSERT INTO cp_bench_small SELECT seq, seq % 9973, IF(seq % 13 = 0, NULL, seq % 100),"
         " (seq % 100000) / 100 FROM seq_1_to_{rows};")


def add_rows(pid, sql, rows):
    cr = creds(pid)["database"]
    sock = next(a.split("=", 1)[1] for a in spec(record(pid, "db"))["argv"] if a.startswith("--socket="))
    mysql(sock, cr["rootPassword"], cr["name"], input=sql.format(rows=rows).encode())
    return sock


def dump_load(pid, label, table, sql, rows):
    global PHPINI
    d = pgdir(pid)
    cr = creds(pid)["database"]
    cli("start", pid)
    PHPINI = os.path.join(d, "run", "php.ini")
    sock = add_rows(pid, sql, rows)
    tool = os.path.join(HELPERS, "engine_dbtool")
    work = tempfile.mkdtemp(prefix="dump-", dir=d)
    ours_file, theirs_file = os.path.join(work, "ours.sql.gz"), os.path.join(work, "theirs.sql.gz")
    env = dict(os.environ, MYSQL_PWD=cr["rootPassword"])
    before = json.loads(subprocess.run([tool, pid, "checksums"], capture_output=True, check=True).stdout)
    for _ in range(RUNS):
        ours = timed(lambda: subprocess.run([tool, pid, "dump", ours_file], check=True,
                                            stdout=subprocess.DEVNULL))

        def theirs():
            with open(theirs_file, "wb") as out:
                dump = subprocess.Popen(["mariadb-dump", "--no-defaults", f"--socket={sock}",
                                         "--user=root", "--single-transaction", cr["name"]],
                                        stdout=subprocess.PIPE, env=env)
                subprocess.run(["gzip", "-6"], stdin=dump.stdout, stdout=out, check=True)
                dump.wait()
        note("dump " + label, ours, timed(theirs))
        mysql(sock, cr["rootPassword"], "-e", "DROP DATABASE IF EXISTS copy1; CREATE DATABASE copy1")
        ours = timed(lambda: subprocess.run([tool, pid, "load", ours_file, "copy1"], check=True,
                                            stdout=subprocess.DEVNULL))
        after = json.loads(subprocess.run([tool, pid, "checksums", "", "copy1"], capture_output=True,
                                          check=True).stdout)
        if after != before:
            sys.exit("bench: the checksums differ after the round trip")
        mysql(sock, cr["rootPassword"], "-e", "DROP DATABASE IF EXISTS copy2; CREATE DATABASE copy2")

        def theirs_load():
            gz = subprocess.Popen(["gunzip", "-c", theirs_file], stdout=subprocess.PIPE)
            mysql(sock, cr["rootPassword"], "copy2", stdin=gz.stdout)
            gz.wait()
        note("load " + label, ours, timed(theirs_load))
    results["sizes " + label] = (os.path.getsize(ours_file), os.path.getsize(theirs_file))
    mysql(sock, cr["rootPassword"], "-e", "DROP DATABASE copy1; DROP DATABASE copy2; "
          f"DROP TABLE {cr['name']}.{table}")
    shutil.rmtree(work, ignore_errors=True)
    cli("stop", pid)


ROWS_OF = {"start": ("floor (same servers by hand)", 1.1),
           "stop": ("floor (ending them by hand)", 1.2),
           "status": ("reading its records", 1.5),
           "front": ("the same servers by hand", 1.0),
           "create": ("the same steps by hand", 0.5),
           "restore": ("the same steps by hand", 0.6),
           "restore+rows": ("the same steps by hand", 0.9),
           "dump wide": ("mariadb-dump | gzip -6", 0.7),
           "dump small": ("mariadb-dump | gzip -6", 0.8),
           "load wide": ("gunzip | mariadb", 0.75),
           "load small": ("gunzip | mariadb", 0.85)}


printed = set()


def report():
    """Prints the figures measured so far that were not printed yet, so that
    a long run shows its rows as they are made."""
    if not printed:
        print(f"figures (median of {RUNS} paired runs; {ROWS} wide rows, {5 * ROWS} small rows; "
              "the ratio is the median of the runs' own ratios):")
        printed.add("")
    for k, (name, aim) in ROWS_OF.items():
        if k not in results or k in printed:
            continue
        printed.add(k)
        pairs = results[k]
        ours = statistics.median(p[0] for p in pairs)
        yard = statistics.median(p[1] for p in pairs)
        ratio = statistics.median(p[0] / p[1] for p in pairs)
        verdict = "met" if ratio <= aim else "NOT met"
        print(f"  {k:12s} {ours * 1000:8.1f} ms   {name:30s} {yard * 1000:8.1f} ms   "
              f"ratio {ratio:5.2f}  (aim <= {aim:.2f}: {verdict})")
    for k in ("wide", "small"):
        if "sizes " + k in results and "sizes " + k not in printed:
            printed.add("sizes " + k)
            ours, theirs = results["sizes " + k]
            print(f"  dump sizes ({k}): ours {ours / 1e6:.1f} MB, mariadb-dump | gzip -6 {theirs / 1e6:.1f} MB")
    if "memory" in results and "memory" not in printed:
        printed.add("memory")
        roles = ("db", "php", "web")

        def medians(runs):
            # The total is the median of each run's own sum, not a sum of
            # the roles' medians, which may come from different runs.
            return (mb(statistics.median(sum(m[r] for r in roles) for m in runs)),
                    {r: mb(statistics.median(m[r] for m in runs)) for r in roles})

        total, mem = medians(results["memory"])
        pss = mb(statistics.median(m["pss"] for m in results["memory"]))
        print(f"  memory       {total:6.1f} MB for each further running playground (anonymous + shared + "
              f"page tables: db {mem['db']:.1f}, php {mem['php']:.1f}, web {mem['web']:.1f})   "
              f"(aim <= 45 MB: {'met' if total <= 45 else 'NOT met'})")
        if "memory used" in results:
            used, umem = medians(results["memory used"])
            print(f"               {used:6.1f} MB after 50 front pages (db {umem['db']:.1f}, "
                  f"php {umem['php']:.1f}, web {umem['web']:.1f})")
        print(f"               {pss:6.1f} MB PSS of its servers, code shared with what else runs included")


which = os.environ.get("BENCH_ONLY", "start,create,restore,dump").split(",")
pid = create()
if "start" in which:
    start_stop_status(pid)
    report()
if "create" in which:
    creates()
    report()
if "restore" in which:
    restores(pid)
    report()
if "dump" in which:
    dump_load(pid, "wide", "cp_bench_wide", WIDE, ROWS)
    report()
    dump_load(pid, "small", "cp_bench_small", SMALL, 5 * ROWS)
    report()
if "restore" in which:
    cli("start", pid)
    add_rows(pid, WIDE.replace("cp_bench_wide", "cp_bench_kept"), ROWS)
    cli("stop", pid)
    restores(pid, "restore+rows")
report()
