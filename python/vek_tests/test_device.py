"""The package as an application uses it: a train read back against the
scenario's ground truth, time-outs, the exclusive open, errors, the
library's exported calls."""

import os
import re
import subprocess

import pytest

import vek
from vek import _library

from conftest import FREIGHT

CLOCK_TICK_MS = 15.625  # the machine's default, as Windows
TICKS_PER_MS = 200  # clock mode 1


def arm(dev):
    """vek-monitor's configuration: 200 ticks per ms, no clock reset at the
    train's start, wheel records on, C events on bit 4, armed."""
    dev.set_clock_mode(vek.VEK_CLOCK_MODE_200_TICKS_PER_MS)
    dev.set_auto_clock_reset(0)
    dev.set_irq_records_disabled(0)
    dev.set_presence_input_enable(1)
    dev.set_c_event_mode(vek.VEK_C_EVENT_MODE_BIT4, 5)
    dev.set_ready(1)


def read_train(dev):
    """Every record until the C event and then the presence released, or a
    second without records."""
    records, c_event = [], False
    for e in dev.events(timeout=1.0):
        records.append(e)
        c_event = c_event or e.kind == vek.EventKind.C_EVENT
        if c_event and e.kind == vek.EventKind.INPUT_CHANGE and len(records) > 30:
            break
    return records


def check_against_truth(records, truth):
    wheels = {"A": [], "B": []}
    for e in records:
        if e.line:
            wheels[e.line].append(e.timestamp / TICKS_PER_MS)
    t = truth["truth"]
    assert len(wheels["A"]) == truth["sensors"]["a"] == 12
    assert len(wheels["B"]) == truth["sensors"]["b"] == 12
    a_ms = [p["t_ns"] / 1e6 for p in t["a"]]
    b_ms = [p["t_ns"] / 1e6 for p in t["b"]]
    # The board clock's origin is not the scenario's: compare from the first axle at A.
    for got, want in ((wheels["A"], a_ms), (wheels["B"], b_ms)):
        for k, (g, w) in enumerate(zip(got, want)):
            assert g - wheels["A"][0] == pytest.approx(w - a_ms[0], abs=0.02), k
    assert [e.kind for e in records].count(vek.EventKind.C_EVENT) == 1


def test_train_in_process(freight_truth):
    with vek.open(f"sim:scenario={FREIGHT}") as dev:
        arm(dev)
        records = read_train(dev)
        assert dev.get_wd_counts().irq_a_count == 12
    check_against_truth(records, freight_truth)


def test_train_on_a_server(server):
    with vek.open(server.path, files=server.files) as dev:
        assert dev.transport == "unix"
        arm(dev)
        dev.set_dig_enable(1)
        dev.set_dig_sample_rate(209)
        dev.set_dig_mode(vek.VEK_DIG_MODE_RUNNING)
        truth = server.command(f"train {FREIGHT}")
        assert truth["ok"], truth
        records = read_train(dev)
        ring = dev.read_samples()
    check_against_truth(records, truth)
    # The recording holds the wheel pulses of sensor A: the signal rises well
    # above its baseline (8000) within a few ms of each wheel at A. The idle
    # harvest thread sees the mode when its 5 ms step ends on a clock tick
    # (15.625 ms), so the first burst stamps up to a tick of samples with
    # one poll's clock, and the block's linear times carry that lag: a few
    # ms and a tick.
    assert ring.samples.max() > 30000
    first_a = next(e.timestamp for e in records if e.line == "A") / TICKS_PER_MS
    near = abs(ring.times_ms - first_a) < 5 + CLOCK_TICK_MS
    assert near.any() and ring.samples[near].max() > 30000


def test_a_read_that_timed_out_keeps_its_place():
    # The freight train's presence comes 350 ms after the origin (the open).
    with vek.open(f"sim:scenario={FREIGHT}") as dev:
        dev.set_presence_input_enable(1)
        dev.set_ready(1)
        list(dev.events(timeout=0.1))              # what the open itself reported
        with pytest.raises(vek.TimeoutError) as e:
            dev.read(0.1)
        assert isinstance(e.value, TimeoutError) and e.value.error_name == "VEK_E_TIMEOUT"
        with pytest.raises(vek.TimeoutError):
            dev.read(0)                            # answers at once; still nothing
        event = dev.read(1.0)                      # the same read, completed
        assert event.kind == vek.EventKind.INPUT_CHANGE
        assert 340 <= event.timestamp <= 360       # ms


def test_events_end_at_a_quiet_timeout():
    with vek.open("sim:") as dev:
        first = list(dev.events(timeout=0.05))
        assert first and all(isinstance(e, vek.EventRecord) for e in first)
        assert list(dev.events(timeout=0.05)) == []


@pytest.mark.parametrize("timeout", [-1, float("nan"), 3e6])
def test_bad_timeouts(timeout):
    with vek.open("sim:") as dev:
        with pytest.raises(ValueError):
            dev.read(timeout)


def test_a_second_client_is_refused(server):
    with vek.open(server.path) as first:
        with pytest.raises(vek.BusyError) as e:
            vek.open(server.path)
        assert e.value.status_name == "STATUS_ACCESS_DENIED"
        assert first.get_version().board_version == vek.VERSION_2015_VEK310
    with vek.open(server.path) as second:                  # free again after the close
        assert second.get_ready() == 0


def test_server_gone(server):
    dev = vek.open(server.path)
    server.stop()
    with pytest.raises(vek.DisconnectedError):
        dev.get_version()
    dev.close()


OPEN_ERRORS = [
    ("bogus:", vek.BadPathError),
    ("sim:board=9999", vek.BadPathError),
    ("sim:nosuchkey=1", vek.BadPathError),
    ("\\\\.\\Vek0", vek.BadPathError),          # no Windows transport here
]


@pytest.mark.parametrize("path, error", OPEN_ERRORS)
def test_open_errors(path, error):
    with pytest.raises(error) as e:
        vek.open(path)
    assert e.value.call == "vek_open" and path in str(e.value)


def test_no_server_there(tmp_path):
    with pytest.raises(vek.NoDeviceError):
        vek.open(f"unix:{tmp_path}/none.sock")


def test_request_errors():
    with vek.open("sim:", access="r") as dev:
        assert dev.get_version().board_version == vek.VERSION_2015_VEK310
        with pytest.raises(vek.AccessDeniedError) as e:
            dev.set_ready(1)
        assert (e.value.status, e.value.status_name) == (0xC0000022, "STATUS_ACCESS_DENIED")
        assert dev.last_status == 0xC0000022
    with vek.open("sim:board=original") as dev:
        with pytest.raises(vek.InvalidRequestError) as e:
            dev.set_dig_enable(1)                         # absent on the original board
        assert e.value.status_name == "STATUS_INVALID_DEVICE_REQUEST"
        with pytest.raises(OverflowError):
            dev.set_ready(256)                            # a uint8_t flag
        with pytest.raises(TypeError):
            dev.set_ready("1")
        with pytest.raises(vek.InvalidArgumentError):
            dev.dig_write_to_file("\udcff", 0)            # not UTF-8
        with pytest.raises(ValueError):
            dev.ioctl("NO_SUCH_CODE")
        # Raw bytes through any code: the version record of 16 bytes.
        raw = dev.ioctl("GET_VERSION", output_length=16)
        assert vek.VersionInfo.from_c(vek.VersionInfo._struct.from_buffer_copy(raw)) == dev.get_version()
    with pytest.raises(ValueError):
        dev.get_version()                                 # closed
    dev.close()                                           # twice is fine


def test_records_are_typed_and_laid_out_as_in_c():
    r = vek.VioCounterRequest(id=1, register_index=2, mask=0x01, debounce=10)
    assert r.to_bytes() == bytes([1, 0, 2, 0, 1, 0, 10, 0])
    assert vek.DigitizerStatistics.dtype.itemsize == 124
    assert vek.DigitizerStatistics.dtype.fields["harvest_skipped_locked"][1] == 120
    with pytest.raises(Exception):
        r.id = 2                                          # frozen


def test_codes_match_the_console(sim_tool, tmp_path):
    """The console's table (the C++ side of the same X-macro) and ours."""
    import json
    script = tmp_path / "codes.vek"
    script.write_text("codes\n")
    out = subprocess.run([sim_tool, "run", str(script), "--json"], check=True, capture_output=True,
                         text=True, timeout=600).stdout
    codes = json.loads(out.strip().splitlines()[-1])["codes"]
    assert [(c["name"], int(c["code"], 16)) for c in codes] == [(c.name, c.value) for c in vek.CODES]
    access = {0: "any", 1: "read", 2: "write"}
    assert [c["access"] for c in codes] == [access[c.access] for c in vek.CODES]


def test_the_library_exports_exactly_the_calls_of_the_header():
    lib = vek.library()._name
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    exported = {}
    for line in out.splitlines():
        m = re.fullmatch(r"[0-9a-f]+ (\w) (\w+)@@?(\w+)", line.strip())
        if m:
            exported[m.group(2)] = (m.group(1), m.group(3))
    assert set(exported) == set(vek._CLIENT.prototypes)
    assert {v for v in exported.values()} == {("T", "VEK_CLIENT_1")}
    with open(os.path.join(_library._ROOT, "client", "vek_client.map")) as f:
        listed = set(re.findall(r"^\s+(vek_\w+);", f.read(), re.M))
    assert listed == set(vek._CLIENT.prototypes)


def test_the_notebook_example_runs(tmp_path):
    example = os.path.join(_library._ROOT, "examples", "python_session.py")
    png = tmp_path / "freight.png"
    env = dict(os.environ, MPLBACKEND="Agg", VEK_EXAMPLE_PNG=str(png))
    out = subprocess.run(["/usr/bin/python3", example], env=env, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    assert "12 wheels at A, 12 at B" in out.stdout
    assert png.read_bytes().startswith(b"\x89PNG")
