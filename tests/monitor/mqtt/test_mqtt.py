"""vek-monitor publishing its reports to a real broker: every train once and
in order with the content of its JSON report, nothing lost while the broker
is away (within the retention), a wrong password a clear alarm."""

import json
import os
import subprocess
import time

import pytest

from conftest import DEADLINE_S, Broker, Subscriber, tool, wait_for

SITE = "km-12"
TOPIC = f"vek/{SITE}/#"


def scenario(name):
    return os.path.join(tool("VEK_EXAMPLES"), f"{name}.toml")


def monitor_args(tmp_path, broker, train, *extra):
    return [tool("VEK_MONITOR"), "--scenario", scenario(train), "--json", "--no-plot",
            "--files", str(tmp_path / "files"), "--mqtt-host", "127.0.0.1", "--mqtt-port", str(broker.port),
            "--mqtt-site", SITE, "--mqtt-outbox", str(tmp_path / "outbox"), *extra]


def run_monitor(tmp_path, broker, train, *extra, env=None):
    out = subprocess.run(monitor_args(tmp_path, broker, train, *extra), capture_output=True, text=True,
                         timeout=DEADLINE_S, env=env)
    return out


def outbox_count(tmp_path):
    d = tmp_path / "outbox"
    return len([p for p in d.iterdir() if p.suffix == ".msg"]) if d.exists() else 0


# The bundled train that stands 20 s across the sensors takes most of these
# tests' time in the asan build (VEK_MQTT_QUICK_TRAINS=1, set by its preset):
# there the shunting move, which stands 5 s, takes its place. What is
# checked here (each report once, in order, with its content) does not
# depend on which train it is.
STANDING = "shunting" if os.environ.get("VEK_MQTT_QUICK_TRAINS") == "1" else "stop-and-go"
TIMETABLE = ["freight", STANDING, "shunting", "freight"]


def test_every_train_arrives_once_in_order(tmp_path, broker):
    sub = Subscriber(broker, TOPIC)
    reports = []
    for train in TIMETABLE:
        out = run_monitor(tmp_path, broker, train)
        assert out.returncode == 0, out.stderr
        assert "are at the broker" in out.stderr
        reports.append(json.loads(out.stdout))
    wait_for(lambda: len(sub.on(f"vek/{SITE}/train")) >= len(TIMETABLE), "all trains at the subscriber")
    assert sub.on(f"vek/{SITE}/train") == reports
    assert outbox_count(tmp_path) == 0
    assert sub.on(f"vek/{SITE}/alarm") == []
    sub.close()
    # The health record is retained: a consumer that comes later gets the last one.
    late = Subscriber(broker, f"vek/{SITE}/health", client_id="late")
    wait_for(lambda: late.on(f"vek/{SITE}/health"), "retained health")
    topic, payload, retained, _ = late.messages[0]
    health = json.loads(payload)
    assert retained and health["site"] == SITE and health["outboxWaiting"] == 0
    assert health["lastTrain"]["axles"] == reports[-1]["axlesA"]
    late.close()


def test_a_broker_away_still_gets_everything_in_order(tmp_path, broker):
    sub = Subscriber(broker, TOPIC)
    first = run_monitor(tmp_path, broker, "freight")
    assert first.returncode == 0, first.stderr
    broker.stop()
    # Two trains while the broker is down: kept in the outbox, not an error.
    away = []
    for train in (STANDING, "shunting"):
        out = run_monitor(tmp_path, broker, train, "--mqtt-wait", "200")
        assert out.returncode == 0, out.stderr
        assert "wait in" in out.stderr and "go out, in order" in out.stderr
        away.append(json.loads(out.stdout))
    assert outbox_count(tmp_path) == 2
    # A third while the broker is still down, which comes back during its wait.
    proc = subprocess.Popen(monitor_args(tmp_path, broker, "freight", "--mqtt-wait", str(int(DEADLINE_S * 1000))),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for(lambda: outbox_count(tmp_path) == 3 or proc.poll() is not None, "the third report in the outbox")
    broker.start()
    stdout, stderr = proc.communicate(timeout=DEADLINE_S)
    assert proc.returncode == 0, stderr
    assert "again" in stderr or "connected" in stderr
    reports = [json.loads(first.stdout)] + away + [json.loads(stdout)]
    wait_for(lambda: len(sub.on(f"vek/{SITE}/train")) >= 4, "all four trains at the subscriber")
    assert sub.on(f"vek/{SITE}/train") == reports
    assert outbox_count(tmp_path) == 0
    sub.close()


def test_the_outbox_keeps_the_newest_within_its_retention(tmp_path, broker):
    site_file = tmp_path / "site.toml"
    site_file.write_text(f'[mqtt]\nsite = "{SITE}"\n[mqtt.retention]\nmax_messages = 2\nsync = false\n')
    sub = Subscriber(broker, TOPIC)
    broker.stop()
    reports = []
    for i, train in enumerate(TIMETABLE):
        last = i == len(TIMETABLE) - 1
        if last:
            broker.start()
        out = run_monitor(tmp_path, broker, train, "--mqtt-config", str(site_file), "--mqtt-wait",
                          str(int(DEADLINE_S * 1000)) if last else "200")
        assert out.returncode == 0, out.stderr
        reports.append(json.loads(out.stdout))
        # At most two wait: the oldest go first.
        assert outbox_count(tmp_path) == (0 if last else min(i + 1, 2))
    wait_for(lambda: len(sub.on(f"vek/{SITE}/train")) >= 2, "the kept trains")
    got = sub.on(f"vek/{SITE}/train")
    assert [r["axlesA"] for r in got] == [r["axlesA"] for r in reports[-2:]]
    assert got == reports[-2:]
    wait_for(lambda: sub.on(f"vek/{SITE}/health") and sub.on(f"vek/{SITE}/health")[-1]["outboxWaiting"] == 0,
             "the health after the outbox drained")
    sub.close()


PASSWORD = "s3cret-right"


@pytest.fixture
def secured(tmp_path):
    folder = tmp_path / "broker"
    folder.mkdir()
    b = Broker(folder, users={"site12": PASSWORD, "consumer": "c0nsumer"})
    yield b
    b.stop()


def test_a_wrong_password_is_a_clear_alarm_not_a_hang(tmp_path, secured):
    env = dict(os.environ, VEK_MQTT_PASSWORD="wr0ng-pass")
    # A wait far longer than the test's deadline: only a prompt refusal ends it in time.
    out = run_monitor(tmp_path, secured, "freight", "--mqtt-user", "site12", "--mqtt-wait", "3600000", env=env)
    assert out.returncode == 1
    alarm = [line for line in out.stderr.splitlines() if "alarm" in line]
    assert alarm and "refused" in out.stderr and "site12" in alarm[0], out.stderr
    assert "password" in alarm[0].lower()
    assert "wr0ng-pass" not in out.stderr + out.stdout
    assert outbox_count(tmp_path) == 1          # kept for when the password is right


def test_the_right_password_from_a_file(tmp_path, secured):
    pw = tmp_path / "mqtt.pass"
    pw.write_text(PASSWORD + "\n")
    pw.chmod(0o600)
    sub = Subscriber(secured, TOPIC, auth=("consumer", "c0nsumer"))
    out = run_monitor(tmp_path, secured, "freight", "--mqtt-user", "site12", "--mqtt-password-file", str(pw))
    assert out.returncode == 0, out.stderr
    assert PASSWORD not in out.stderr + out.stdout
    wait_for(lambda: sub.on(f"vek/{SITE}/train"), "the train")
    assert sub.on(f"vek/{SITE}/train") == [json.loads(out.stdout)]
    sub.close()


SETTINGS_ERRORS = [
    ('[mqtt]\nsite = "a"\npassword = "x"\n', "no password in the site file"),
    ('[mqtt]\nport = 70000\nsite = "a"\n', "mqtt.port"),
    ('[mqtt]\nsite = "a/b"\n', "mqtt.site"),
    ('[mqtt]\nhost = "127.0.0.1"\n', "mqtt.site"),
    ('[mqtt]\nsite = "a"\ncolour = "red"\n', "unknown key"),
    ('[mqtt]\nsite = "a"\npassword_file = "/nonexistent/pw"\n', "password_file"),
    ("[other]\nx = 1\n", "no [mqtt] table"),
]


@pytest.mark.parametrize("text, message", SETTINGS_ERRORS)
def test_bad_settings_are_refused_before_the_train(tmp_path, text, message):
    site_file = tmp_path / "site.toml"
    site_file.write_text(text)
    out = subprocess.run([tool("VEK_MONITOR"), "--scenario", scenario("freight"), "--mqtt-config", str(site_file)],
                         capture_output=True, text=True, timeout=DEADLINE_S)
    assert out.returncode == 2
    assert message in out.stderr
    assert '"x"' not in out.stderr


def make_certificates(folder):
    """A CA of the test's own and a broker certificate for 127.0.0.1 signed by it."""
    def ssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=DEADLINE_S)
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=vek test CA",
        "-keyout", str(folder / "ca.key"), "-out", str(folder / "ca.pem"))
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", str(folder / "server.key"), "-out", str(folder / "server.csr"))
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", str(folder / "server.csr"), "-CA", str(folder / "ca.pem"), "-CAkey",
        str(folder / "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", str(folder / "san.ext"),
        "-out", str(folder / "server.pem"))
    # A second CA that did not sign the broker's certificate.
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=another CA",
        "-keyout", str(folder / "other.key"), "-out", str(folder / "other.pem"))


@pytest.fixture
def tls_broker(tmp_path):
    folder = tmp_path / "tls"
    folder.mkdir()
    make_certificates(folder)
    b = Broker(folder, tls=folder)
    yield b
    b.stop()


def test_tls(tmp_path, tls_broker):
    folder = tls_broker.folder
    sub = Subscriber(tls_broker, TOPIC, ca=str(folder / "ca.pem"))
    out = run_monitor(tmp_path, tls_broker, "freight", "--mqtt-ca-file", str(folder / "ca.pem"))
    assert out.returncode == 0, out.stderr
    wait_for(lambda: sub.on(f"vek/{SITE}/train"), "the train over TLS")
    assert sub.on(f"vek/{SITE}/train") == [json.loads(out.stdout)]
    sub.close()
    # A broker whose certificate the given CA did not sign: an alarm, at once.
    other = run_monitor(tmp_path, tls_broker, "freight", "--mqtt-ca-file", str(folder / "other.pem"),
                        "--mqtt-wait", "3600000")
    assert other.returncode == 1
    assert "alarm" in other.stderr and "TLS" in other.stderr, other.stderr


def test_the_service_publishes_every_train_of_a_timetable_once_in_order(tmp_path, broker):
    """The service, with its broker in the site file: each train's record
    goes out once, in order, the same as the day's JSON-lines file."""
    site = tmp_path / "site.toml"
    site.write_text(f'site = "{SITE}"\noutput = "C:\\\\vek"\n\n[mqtt]\nhost = "127.0.0.1"\nport = {broker.port}\n'
                    f'site = "{SITE}"\n')
    # Three short trains close together: little virtual time to run.
    freight = os.path.join(tool("VEK_EXAMPLES"), "freight.toml")
    timetable = tmp_path / "timetable.toml"
    timetable.write_text('name = "three freights"\n' + "".join(
        f'\n[[timetable]]\nat = "{at}s"\nfile = "{freight}"\n' for at in (1, 15, 30)))
    sub = Subscriber(broker, TOPIC)
    # A bound for a hung service only: a loaded machine may take minutes.
    out = subprocess.run([tool("VEK_MONITOR"), "--service", "--site", str(site), "--no-plot", "--device",
                          f"sim:files={tmp_path / 'files'},scenario={timetable}", "--trains", "3"],
                         capture_output=True, text=True, timeout=DEADLINE_S)
    assert out.returncode == 0, out.stderr
    days = sorted((tmp_path / "files" / "C" / "vek").glob("*/trains.jsonl"))
    records = [json.loads(line) for day in days for line in day.read_text().splitlines() if line.strip()]
    assert len(records) == 3
    wait_for(lambda: len(sub.on(f"vek/{SITE}/train")) >= 3, "the service's trains at the subscriber")
    assert sub.on(f"vek/{SITE}/train") == records
    sub.close()
