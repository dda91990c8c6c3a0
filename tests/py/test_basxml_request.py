"""The request side of basXML: every value reaches the server as the classic
encoder makes it, whichever route the call takes. Each case calls the same
function with `basxml` off and on and compares what the simulator saw
(`E_SEEN`) and what came back; a value basXML carries travels in a document,
one it cannot carry (a binary value past the 21-bit lengths of its tokens)
travels in classic containers instead of failing."""

import struct
from decimal import Decimal

import pytest

from conftest import lomra, logon, simctl

SCENARIO = {"functions": {name: {"basxml": "X"} for name in ("Z_SIM_ECHO", "Z_SIM_STRUCT", "Z_SIM_TABLE")}}

ROW = {"ID": 7, "NAME": "row", "AMOUNT": Decimal("1.5"), "DAY": "20240229", "SCORE": 2.5}
# 2024-01-15 10:30:00.1234567 as the raw UTCLONG value: ticks of 100 ns
# since 0001-01-01 of the Julian calendar (day 738901), plus one.
STAMP_TEXT = "2024-01-15 10:30:00.1234567"
STAMP_RAW = 738901 * 864000000000 + (10 * 3600 + 30 * 60) * 10_000_000 + 1234567 + 1
LIMIT = 1 << 21  # the first binary length a basXML token cannot carry


@pytest.fixture(scope="module")
def bsim():
    with simctl.Sim("--sysid", "BXR", config=SCENARIO) as s:
        yield s


def both_routes(sim, function, params):
    """The results with basXML off and on, and whether the second call sent
    a basXML document (the simulator logs each one it reads)."""
    results = {}
    for mode in ("0", "1"):
        documents = len(sim.events("basxml-request", function=function))
        c = lomra.Connection(logon(sim, basxml=mode), {})
        try:
            results[mode] = c.call(function, params, {})
        finally:
            c.close()
    sent_document = len(sim.events("basxml-request", function=function)) > documents
    return results["0"], results["1"], sent_document


# (import, value, what the server saw, whether basXML carries it)
SCALARS = [
    # Packed numbers as their field holds them, surplus zero decimals gone.
    ("I_PACKED0", 1.0, "1", True),
    ("I_PACKED0", Decimal("1.0"), "1", True),
    ("I_PACKED0", "-7.000", "-7", True),
    ("I_PACKED0", 12345, "12345", True),
    ("I_PACKED", Decimal("1.230"), "1.23", True),
    ("I_PACKED", "7", "7.00", True),
    ("I_PACKED", -0.5, "-0.50", True),
    ("I_PACKED", Decimal("12.5"), "12.50", True),
    # Floats of every magnitude, the same double on both routes.
    ("I_FLOAT", 1e32, repr(1e32), True),
    ("I_FLOAT", -1.7976931348623157e308, repr(-1.7976931348623157e308), True),
    ("I_FLOAT", 9.99e31, repr(9.99e31), True),
    ("I_FLOAT", 123456789.0e300, repr(123456789.0e300), True),
    ("I_FLOAT", 5e-324, repr(5e-324), True),
    ("I_FLOAT", 10 ** 40, repr(1e40), True),
    # UTCLONG in each form the binding takes, the initial value included.
    ("I_UTCLONG", "", "", True),
    ("I_UTCLONG", 0, "", True),
    ("I_UTCLONG", bytes(8), "", True),
    ("I_UTCLONG", STAMP_TEXT, STAMP_TEXT, True),
    ("I_UTCLONG", STAMP_RAW, STAMP_TEXT, True),
    ("I_UTCLONG", struct.pack("<Q", STAMP_RAW), STAMP_TEXT, True),
    # Binary values up to the largest one a token carries; beyond it the
    # call goes by classic containers.
    ("I_XSTRING", bytes(range(256)) * (LIMIT // 256 - 1) + b"\x01" * 255, None, True),
    ("I_XSTRING", b"\x02" * LIMIT, None, False),
    ("I_XSTRING", b"\x03" * (3 * LIMIT + 7), None, False),
]


@pytest.mark.parametrize("name, value, seen, carried", SCALARS,
                         ids=[f"{n}-{i}" for i, (n, *_) in enumerate(SCALARS)])
def test_a_scalar_reaches_the_server_as_on_the_classic_route(bsim, name, value, seen, carried):
    classic, basxml, document = both_routes(bsim, "Z_SIM_ECHO", {name: value})
    if seen is None:
        seen = bytes(value).hex()
    assert classic["E_SEEN"] == f"{name}={seen}"
    assert basxml == classic
    assert document == carried
    assert bsim.checks() == []


# (field, value) of a ZSIM_ROW structure and table row.
FIELDS = [
    ("SCORE", 1e40),
    ("SCORE", -2.5e300),
    ("AMOUNT", Decimal("3.100")),
    ("AMOUNT", 4),
]


@pytest.mark.parametrize("field, value", FIELDS, ids=[f"{f}-{i}" for i, (f, _) in enumerate(FIELDS)])
def test_a_structure_field_and_a_row_field_reach_the_server_as_on_the_classic_route(bsim, field, value):
    row = dict(ROW, **{field: value})
    classic, basxml, document = both_routes(bsim, "Z_SIM_STRUCT", {"I_ROW": row})
    assert basxml == classic and document
    assert classic["E_ROW"][field] == value
    classic, basxml, document = both_routes(bsim, "Z_SIM_TABLE", {"ROW_COUNT": 0, "T_IN": [row]})
    assert basxml == classic and document
    assert classic["E_SEEN"] and classic["T_OUT"][0][field] == value
    assert bsim.checks() == []


def test_a_refusal_is_the_same_on_both_routes(bsim):
    """A value its field cannot hold fails before anything is sent, with the
    classic route's message."""
    for name, value in [("I_PACKED0", Decimal("1.5")), ("I_PACKED", "1.235"), ("I_INT1", 256),
                        ("I_UTCLONG", "2023-02-29 12:00:00")]:
        messages = {}
        for mode in ("0", "1"):
            c = lomra.Connection(logon(bsim, basxml=mode), {})
            before = len(bsim.messages(step="call", function="Z_SIM_ECHO"))
            with pytest.raises(lomra.ExternalRuntimeError) as info:
                c.call("Z_SIM_ECHO", {name: value}, {})
            assert len(bsim.messages(step="call", function="Z_SIM_ECHO")) == before
            messages[mode] = str(info.value)
            c.close()
        assert messages["1"] == messages["0"], name
        assert name in messages["0"]
