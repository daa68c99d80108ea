"""Every control code of public.h's table through its generated method, on
the in-process simulator and on a `vek-sim serve`: what each code does,
seen through the codes that read it back."""

import pytest

import vek

from conftest import Server


def advance(dev, seconds):
    """Lets virtual time run (a waiting read moves it), the records read on the way."""
    return list(dev.events(seconds))


def roundtrip(setter, getter, values=(1, 0)):
    def case(dev):
        for v in values:
            getattr(dev, setter)(v)
            assert getattr(dev, getter)() == v, (setter, v)
    return case


def pot_case(pot):
    def case(dev):
        getattr(dev, f"set_{pot}")(0, 40)
        getattr(dev, f"set_{pot}")(1, 60)
        assert getattr(dev, f"get_{pot}")(0) == 40
        assert getattr(dev, f"get_{pot}")(1) == 60
        getattr(dev, f"step_{pot}")(0, -3)
        assert getattr(dev, f"get_{pot}")(0) == 37
        getattr(dev, f"set_{pot}")(vek.VEK_POT_SEGMENT_BOTH, 99)
        assert (getattr(dev, f"get_{pot}")(0), getattr(dev, f"get_{pot}")(1)) == (99, 99)
        with pytest.raises(vek.InvalidParameterError) as e:
            getattr(dev, f"set_{pot}")(0, 100)
        assert e.value.status_name == "STATUS_INVALID_PARAMETER"
    return case


def case_write_register(dev):
    dev.write_register(1, 0x00, 0x05)  # applied at the next poll tick
    advance(dev, 0.005)
    assert dev.get_port_shadow()[1] == 0x05
    dev.write_register(1, 0xFE, 0x00)
    advance(dev, 0.005)
    assert dev.get_port_shadow()[1] == 0x04


def case_port_shadow(dev):
    shadow = dev.get_port_shadow()
    assert isinstance(shadow, bytes) and len(shadow) == vek.VEK_PORT_SHADOW_SIZE


def case_center_pots(dev):
    for pot in ("gain", "threshold", "null"):
        getattr(dev, f"set_{pot}")(vek.VEK_POT_SEGMENT_BOTH, 10)
    dev.center_pots()
    # Gain and threshold are centred; the null pot keeps its position.
    assert [dev.get_gain(0), dev.get_gain(1), dev.get_threshold(0), dev.get_threshold(1)] == [50] * 4
    assert dev.get_null(0) == 10


def case_read_clock(dev):
    first = dev.read_clock()
    advance(dev, 0.010)
    second = dev.read_clock()
    assert isinstance(first, vek.ClockReading)
    assert second.clock > first.clock  # 10 ms at 50 ticks per ms


def case_reset_poll_count(dev):
    advance(dev, 0.010)
    assert dev.get_wd_counts().poll_interrupt_count >= 10
    dev.reset_poll_count()
    assert dev.get_wd_counts().poll_interrupt_count < 10


def case_wd_counts(dev):
    counts = dev.get_wd_counts()
    assert isinstance(counts, vek.WdCounts)
    assert counts.to_numpy()["poll_interrupt_count"] == counts.poll_interrupt_count


def case_reset_wd_counts(dev):
    # Zeroes the wheel and C-event counts and resets the board clock.
    advance(dev, 0.010)
    before = dev.read_clock().clock
    dev.reset_wd_counts()
    counts = dev.get_wd_counts()
    assert (counts.irq_a_count, counts.irq_b_count, counts.c_event_count, counts.irq_count) == (0, 0, 0, 0)
    assert dev.read_clock().clock < before


def case_c_event_mode(dev):
    dev.set_c_event_mode(vek.VEK_C_EVENT_MODE_BIT4, 5)
    assert dev.get_c_event_mode() == vek.CEventMode(mode=vek.VEK_C_EVENT_MODE_BIT4, time_ms=5)
    with pytest.raises(vek.InvalidParameterError):
        dev.set_c_event_mode(7, 5)


def case_input_change_count(dev):
    seen = sum(1 for e in advance(dev, 0.05) if e.kind == vek.EventKind.INPUT_CHANGE)
    assert dev.get_input_change_count() >= seen
    # The bare in-process machine reads its inputs asserted, so the open
    # sees a change; a server's inputs are at rest until a train comes.
    if dev.path.startswith("sim:"):
        assert seen >= 1


def case_create_counter(dev):
    dev.create_counter(id=3, register_index=2, mask=0x01, debounce=10)
    dev.create_counter(vek.VioCounterRequest(id=4, register_index=2, mask=0x02))
    with pytest.raises(vek.InvalidParameterError):
        dev.create_counter(id=5, register_index=32, mask=1)


def case_version(method):
    def case(dev):
        v = getattr(dev, method)()
        assert isinstance(v, vek.VersionInfo)
        assert v.board_version == vek.VERSION_2015_VEK310
        assert (v.driver_version_major, v.driver_version_minor, v.driver_version_build) == (2, 2, 11)
    return case


def digitizer_running(dev):
    dev.set_dig_enable(1)
    dev.set_dig_sample_rate(209)
    dev.set_dig_mode(vek.VEK_DIG_MODE_RUNNING)
    advance(dev, 0.100)


def case_dig_enable(dev):
    roundtrip("set_dig_enable", "get_dig_enable")(dev)


def case_dig_sample_rate(dev):
    dev.set_dig_enable(1)
    dev.set_dig_sample_rate(209)
    assert dev.get_dig_sample_rate() == 209
    assert dev.get_dig_sample_rate_hz() == 2679


def case_dig_sample_rate_hz(dev):
    dev.set_dig_enable(1)
    dev.set_dig_sample_rate_hz(2679)
    assert dev.get_dig_sample_rate() == 209


def case_dig_mode(dev):
    digitizer_running(dev)
    assert dev.get_dig_mode() == vek.VEK_DIG_MODE_RUNNING
    assert dev.get_dig_samples_in_buffer() > 0


def case_default_rate(dev):
    with pytest.raises(vek.InvalidRequestError):  # the digitizer is not enabled
        dev.set_dig_default_rate(209)
    dev.set_dig_enable(1)
    dev.set_dig_default_rate(209)
    with pytest.raises(vek.InvalidParameterError):
        dev.set_dig_default_rate(1)


def case_presence_reason(dev):
    roundtrip("set_presence_reason", "get_presence_reason", (0xFFFF, 1))(dev)
    with pytest.raises(vek.InvalidParameterError):
        dev.set_presence_reason(0x10000)
    assert dev.get_presence_reason() == 1


def case_samples_in_buffer(dev):
    dev.reset_dig()
    assert dev.get_dig_samples_in_buffer() == 0
    digitizer_running(dev)
    held = dev.get_dig_samples_in_buffer()
    assert 200 <= held <= 300  # 100 ms at 2679 Hz


def case_dig_flags(dev):
    # The flags are sticky and the server's device is shared by the cases:
    # an earlier write that met a harvest burst on the one processor held
    # the burst for a quantum, an overrun the flags rightly keep.
    dev.reset_dig()
    digitizer_running(dev)
    assert dev.get_dig_flags() == 0  # nothing lost


def case_dig_stats(dev):
    digitizer_running(dev)
    stats = dev.dig_statistics()
    assert stats.dtype == vek.DigitizerStatistics.dtype and stats.dtype.itemsize == 124
    assert stats["samples_harvested"] == dev.get_dig_stats().samples_harvested > 0


def case_reset_dig_stats(dev):
    digitizer_running(dev)
    dev.set_dig_mode(vek.VEK_DIG_MODE_STOPPED)
    advance(dev, 0.005)
    dev.reset_dig_stats()
    assert dev.get_dig_stats().samples_harvested == 0


def case_reset_dig(dev):
    digitizer_running(dev)
    dev.reset_dig()
    assert dev.get_dig_samples_in_buffer() == 0


def case_write_to_file(dev):
    digitizer_running(dev)
    held = dev.get_dig_samples_in_buffer()
    ring = dev.read_samples()  # DIG_WRITE_TO_FILE, read back with vekfile
    assert len(ring.samples) >= held and len(ring.times_ms) == len(ring.samples)
    assert ring.samples.dtype.name == "uint16"
    with pytest.raises(vek.InvalidArgumentError):
        dev.dig_write_to_file("", 0)


def case_registers_10_11(dev):
    r = dev.get_registers_10_11()
    assert isinstance(r, vek.Registers1011) and r.reserved == (0, 0, 0, 0)


def case_board_counter(dev):
    assert isinstance(dev.get_board_counter(), int)


def case_clock_mode(dev):
    roundtrip("set_clock_mode", "get_clock_mode", (vek.VEK_CLOCK_MODE_200_TICKS_PER_MS,
                                                   vek.VEK_CLOCK_MODE_50_TICKS_PER_MS))(dev)
    with pytest.raises(vek.InvalidParameterError):
        dev.set_clock_mode(5)


def case_read_fuses(dev):
    assert 0 <= dev.read_fuses(0) <= 255
    with pytest.raises(vek.InvalidRequestError):
        dev.read_fuses(99)


def case_led_control(dev):
    dev.led_control(0, 1)
    with pytest.raises(vek.InvalidParameterError):
        dev.led_control(vek.VEK_LED_COUNT, 0)


def case_segment_level(dev):
    for level in (12, -12, 0):
        dev.set_segment_level(1, level)
    with pytest.raises(vek.InvalidParameterError):
        dev.set_segment_level(0, 5)


def case_reg17_bit1(dev):
    dev.set_reg17_bit1(1)
    advance(dev, 0.005)
    assert dev.get_port_shadow()[0x17] & 0x02
    dev.set_reg17_bit1(0)
    advance(dev, 0.005)
    assert not dev.get_port_shadow()[0x17] & 0x02


def case_query_entry(dev):
    assert dev.query_entry(1).selector == 1
    with pytest.raises(vek.InvalidRequestError):
        dev.query_entry(3)


def case_timestamps(method):
    def case(dev):
        assert isinstance(getattr(dev, method)(), int)
    return case


def case_stall(dev):
    before = dev.read_clock().clock
    dev.stall_microseconds(1000)
    assert dev.read_clock().clock > before


def case_retired(method):
    def case(dev):
        with pytest.raises(vek.InvalidRequestError) as e:
            getattr(dev, method)()
        assert e.value.status == 0xC0000010
        assert e.value.status_name == "STATUS_INVALID_DEVICE_REQUEST"
    return case


def case_rf_state(dev):
    dev.set_rf_state(1)
    assert dev.get_rf_state() in (0, 1)  # the readers follow the train state
    dev.set_rf_state(0)
    assert dev.get_rf_state() == 0


CASES = {
    "GET_PORT_SHADOW": case_port_shadow,
    "WRITE_REGISTER": case_write_register,
    "GET_GAIN": pot_case("gain"), "SET_GAIN": pot_case("gain"), "STEP_GAIN": pot_case("gain"),
    "GET_THRESHOLD": pot_case("threshold"), "SET_THRESHOLD": pot_case("threshold"),
    "STEP_THRESHOLD": pot_case("threshold"),
    "GET_NULL": pot_case("null"), "SET_NULL": pot_case("null"), "STEP_NULL": pot_case("null"),
    "CENTER_POTS": case_center_pots,
    "READ_CLOCK": case_read_clock,
    "RESET_POLL_COUNT": case_reset_poll_count,
    "GET_RF_STATE": case_rf_state, "SET_RF_STATE": case_rf_state,
    "GET_RF_CONTROL_MASK": roundtrip("set_rf_control_mask", "get_rf_control_mask", (3, 1, 0)),
    "SET_RF_CONTROL_MASK": roundtrip("set_rf_control_mask", "get_rf_control_mask", (0xF, 0)),
    "GET_WD_COUNTS": case_wd_counts, "RESET_WD_COUNTS": case_reset_wd_counts,
    "SET_READY": roundtrip("set_ready", "get_ready"), "GET_READY": roundtrip("set_ready", "get_ready"),
    "GET_RECORD_FLAG": roundtrip("set_record_flag", "get_record_flag"),
    "SET_RECORD_FLAG": roundtrip("set_record_flag", "get_record_flag"),
    "SET_IRQ_RECORDS_DISABLED": roundtrip("set_irq_records_disabled", "get_irq_records_disabled", (0, 1)),
    "GET_IRQ_RECORDS_DISABLED": roundtrip("set_irq_records_disabled", "get_irq_records_disabled", (0, 1)),
    "SET_PRESENCE_INPUT_ENABLE": roundtrip("set_presence_input_enable", "get_presence_input_enable"),
    "GET_PRESENCE_INPUT_ENABLE": roundtrip("set_presence_input_enable", "get_presence_input_enable"),
    "SET_FORCE_READERS_ON": roundtrip("set_force_readers_on", "get_force_readers_on"),
    "GET_FORCE_READERS_ON": roundtrip("set_force_readers_on", "get_force_readers_on"),
    "SET_USER_DEFINED_BIT_MODE": roundtrip("set_user_defined_bit_mode", "get_user_defined_bit_mode"),
    "GET_USER_DEFINED_BIT_MODE": roundtrip("set_user_defined_bit_mode", "get_user_defined_bit_mode"),
    "SET_AUTO_CLOCK_RESET": roundtrip("set_auto_clock_reset", "get_auto_clock_reset", (0, 1)),
    "GET_AUTO_CLOCK_RESET": roundtrip("set_auto_clock_reset", "get_auto_clock_reset", (0, 1)),
    "SET_C_EVENT_MODE": case_c_event_mode, "GET_C_EVENT_MODE": case_c_event_mode,
    "GET_INPUT_CHANGE_COUNT": case_input_change_count,
    "SET_PRESENCE_REASON": roundtrip("set_presence_reason", "get_presence_reason", (7, 0)),
    "GET_PRESENCE_REASON": case_presence_reason,
    "CREATE_COUNTER": case_create_counter,
    "GET_VERSION": case_version("get_version"),
    "GET_VERSION_ANY_ACCESS": case_version("get_version_any_access"),
    "GET_DIG_VERSION": case_version("get_dig_version"),
    "SET_DIG_ENABLE": case_dig_enable, "GET_DIG_ENABLE": case_dig_enable,
    "DIG_MULTIPLE_BUFFERS": case_retired("dig_multiple_buffers"),
    "SET_DIG_SAMPLE_RATE": case_dig_sample_rate, "GET_DIG_SAMPLE_RATE": case_dig_sample_rate,
    "SET_DIG_SAMPLE_RATE_HZ": case_dig_sample_rate_hz, "GET_DIG_SAMPLE_RATE_HZ": case_dig_sample_rate,
    "SET_DIG_MODE": case_dig_mode, "GET_DIG_MODE": case_dig_mode,
    "GET_REGISTERS_10_11": case_registers_10_11,
    "SET_DIG_DEFAULT_RATE": case_default_rate,
    "DIG_WRITE_TO_FILE": case_write_to_file,
    "GET_DIG_SAMPLES_IN_BUFFER": case_samples_in_buffer,
    "GET_DIG_FLAGS": case_dig_flags,
    "GET_DIG_STATS": case_dig_stats, "RESET_DIG_STATS": case_reset_dig_stats,
    "RESET_DIG": case_reset_dig,
    "GET_BOARD_COUNTER": case_board_counter,
    "SET_CLOCK_MODE": case_clock_mode, "GET_CLOCK_MODE": case_clock_mode,
    "SET_VEK320_FAST_DEBOUNCE": case_retired("set_vek320_fast_debounce"),
    "READ_FUSES": case_read_fuses,
    "LED_CONTROL": case_led_control,
    "SET_SEGMENT_LEVEL": case_segment_level,
    "SET_REG17_BIT1": case_reg17_bit1,
    "SET_PANEL_LED_STATE": case_retired("set_panel_led_state"),
    "QUERY_ENTRY": case_query_entry,
    "GET_LAST_IRQ_TIMESTAMP": case_timestamps("get_last_irq_timestamp"),
    "GET_LAST_INPUT_CHANGE_TIMESTAMP": case_timestamps("get_last_input_change_timestamp"),
    "GET_TRAIN_ACTIVE": roundtrip("set_train_active", "get_train_active"),
    "SET_TRAIN_ACTIVE": roundtrip("set_train_active", "get_train_active"),
    "STALL_MICROSECONDS": case_stall,
}


def test_the_cases_cover_the_table():
    assert set(CASES) == {c.short for c in vek.CODES}


def test_every_code_but_the_retired_has_a_typed_call():
    untyped = {c.short for c in vek.CODES if vek.call_of(c)[0] is None}
    assert untyped == {c.short for c in vek.CODES if c.retired}
    assert len(untyped) == 3


@pytest.fixture(scope="module")
def module_server(sim_tool, tmp_path_factory):
    s = Server(sim_tool, tmp_path_factory.mktemp("serve"))
    yield s
    s.stop()


@pytest.fixture(params=["sim", "serve"])
def device(request, tmp_path):
    if request.param == "sim":
        dev = vek.open(f"sim:files={tmp_path}")
    else:
        server = request.getfixturevalue("module_server")
        dev = vek.open(server.path, files=server.files)
    with dev:
        yield dev


@pytest.mark.parametrize("short", [c.short for c in vek.CODES])
def test_code(device, short):
    method = getattr(vek.Device, short.lower())
    assert method.code.short == short
    CASES[short](device)
