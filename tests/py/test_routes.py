"""The same value on either route and at every depth.

One table of cases, ABAP type x Python form, runs at every place a value can
be (a scalar import, a structure field, a field of a table row, a field of a
nested structure) on both routes (classic containers, `basxml` "0", and
basXML, "1"). An accepted value is checked by what the server saw (E_SEEN,
or the image the simulator echoes) and by what came back to the caller; a
refusal by its class and message, the same on both routes, and by the
request that was not sent. Then: the initial values of fields left out, as
the server received them; deep exports; the readings where the two reply
decoders used to differ; dates and times that Python cannot hold.
"""

import dataclasses
import datetime
import math
import struct
from decimal import Decimal

import pytest

from conftest import lomra, logon
import simctl

FUNCTIONS = ["Z_SIM_ECHO", "Z_SIM_STRUCT", "Z_SIM_TABLE", "Z_SIM_NEST", "Z_SIM_DEEPVAL"]
ROUTES = {"classic": "0", "basxml": "1"}


@pytest.fixture(scope="module")
def rsim():
    with simctl.Sim("--sysid", "RTE", config={"functions": {f: {"basxml": "X"} for f in FUNCTIONS}}) as s:
        yield s


@pytest.fixture(scope="module")
def conns(rsim):
    opened = {route: lomra.Connection(logon(rsim, basxml=mode), {}) for route, mode in ROUTES.items()}
    yield opened
    for c in opened.values():
        c.close()


def zsim_row():
    from sim.dictionary import standard_dictionary  # the simulator's own layout

    return standard_dictionary().lookup("ZSIM_ROW")


def described(text):
    """{FIELD: text} of a row as the simulator describes one."""
    return dict(pair.split("=", 1) for pair in text.split(";"))


# --- places --------------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Place:
    name: str  # "scalar", "structure", "row", "nested"
    function: str

    def params(self, param, field, value):
        if self.name == "scalar":
            return {param: value}
        if self.name == "structure":
            return {"I_ROW": {field: value}}
        if self.name == "row":
            return {"ROW_COUNT": 0, "T_IN": [{"ID": 1}, {field: value}]}
        return {"I_NEST": {"ID": 3, "ROW": {field: value}}}

    def where(self, param, field):
        """How a refusal names the place."""
        return {"scalar": param, "structure": f"I_ROW-{field}", "row": f"T_IN[1]-{field}",
                "nested": f"I_NEST-ROW-{field}"}[self.name]

    def seen(self, result, param, field):
        """The value as the server received it, in the simulator's words."""
        if self.name == "scalar":
            lines = [l for l in result["E_SEEN"].split("\n") if l.startswith(param + "=")]
            return lines[0].split("=", 1)[1]
        if self.name == "structure":
            return described(result["E_SEEN"])[field]
        if self.name == "row":
            return described(result["E_SEEN"].split("\n")[1])[field]
        layout = zsim_row()
        image = result["E_NEST"]["ROW"]
        return described(layout.describe(layout.decode(image[:layout.size])))[field]

    def back(self, result, param, field):
        """The value as the caller got it back."""
        if self.name == "scalar":
            return result["E_" + param[2:]]
        if self.name == "structure":
            return result["E_ROW"][field]
        if self.name == "row":
            return result["T_OUT"][1][field]
        return result["E_NEST"]["ROW"]  # the nested image, as the caller gets it


PLACES = {p.name: p for p in (Place("scalar", "Z_SIM_ECHO"), Place("structure", "Z_SIM_STRUCT"),
                               Place("row", "Z_SIM_TABLE"), Place("nested", "Z_SIM_NEST"))}
# The ABAP type: the scalar of Z_SIM_ECHO, the field of ZSIM_ROW (None: scalar only).
TYPES = {"FLOAT": ("I_FLOAT", "SCORE"), "INT4": ("I_INT4", "ID"), "PACKED": ("I_PACKED", "AMOUNT"),
         "CHAR": ("I_CHAR", "NAME"), "DATS": ("I_DATS", "DAY"), "NUMC": ("I_NUMC", None),
         "TIMS": ("I_TIMS", None), "STRING": ("I_STRING", None), "DF16": ("I_DF16", None),
         "UTCLONG": ("I_UTCLONG", None), "PACKED0": ("I_PACKED0", None)}

# --- cases ---------------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Case:
    type: str
    name: str
    value: object
    seen: str = None  # what the server saw (rstripped); None: refused
    back: object = None  # what the caller gets back (scalar, structure, row)
    error: type = lomra.ExternalRuntimeError
    message: str = ""  # the refusal's message after "{place} {shown}: ", or a TypeError's whole message
    scalar_only: bool = False


TZ = datetime.timezone(datetime.timedelta(hours=-11))
EMOJI = "\U0001F600" * 11
ALL = ("scalar", "structure", "row", "nested")

CASES = [
    Case("FLOAT", "float", 2.5, "2.5", 2.5),
    Case("FLOAT", "decimal", Decimal("1.5"), "1.5", 1.5),
    Case("FLOAT", "text", "1e3", "1000.0", 1000.0),
    Case("FLOAT", "negative-zero", -0.0, "-0.0", -0.0),
    Case("FLOAT", "big", 1e40, "1e+40", 1e40),
    Case("FLOAT", "nan", float("nan"), message="NaN is outside what the format can hold"),
    Case("FLOAT", "infinity", float("-inf"), message="infinity is outside what the format can hold"),
    Case("FLOAT", "int-beyond-double", 10**400,
         message="a number beyond the range of a double is outside what the format can hold"),
    Case("FLOAT", "text-beyond-double", "1e400",
         message="a number beyond the range of a double is outside what the format can hold"),
    Case("FLOAT", "decimal-beyond-double", Decimal("1E+400"),
         message="a number beyond the range of a double is outside what the format can hold"),
    Case("FLOAT", "list", [1], error=TypeError, message="a number or string"),
    Case("INT4", "int", -42, "-42", -42),
    Case("INT4", "text", " 17 ", "17", 17),
    Case("INT4", "bool", True, "1", 1),
    Case("INT4", "beyond-32-bits", 2**31, message="2147483648 does not fit in an ABAP Int4"),
    Case("INT4", "beyond-64-bits", 2**70,
         message="an integer beyond 64 bits for an ABAP Int4 is outside what the format can hold"),
    Case("INT4", "text-beyond-64-bits", "9" * 25,
         message="an integer beyond 64 bits for an ABAP Int4 is outside what the format can hold"),
    Case("INT4", "float", 2.5, error=TypeError, message="an integer"),
    Case("PACKED", "decimal", Decimal("-12.34"), "-12.34", Decimal("-12.34")),
    Case("PACKED", "surplus-zero", Decimal("1.230"), "1.23", Decimal("1.23")),
    Case("PACKED", "int", 7, "7.00", Decimal("7.00")),
    Case("PACKED", "too-many-decimals", "1.235",
         message="more decimal places than the field declares is outside what the format can hold"),
    Case("PACKED", "none", None, error=TypeError, message="a number or string"),
    Case("PACKED0", "text-with-point", "1.0", "1", Decimal("1"), scalar_only=True),
    Case("CHAR", "text", "Grüße", "Grüße", "Grüße"),
    Case("CHAR", "emoji-beyond", EMOJI,
         message="22 UTF-16 code units (11 characters) do not fit an ABAP Char of length {w} "
                 "(UTF-16 code units: a character above U+FFFF takes two)"),
    Case("CHAR", "lone-surrogate", "a\ud800b",
         message="a lone surrogate U+D800 at character 1 is outside what the format can hold"),
    Case("CHAR", "int", 5, error=TypeError, message="a string"),
    Case("DATS", "date", datetime.date(2024, 5, 17), "20240517", "20240517"),
    Case("DATS", "datetime-with-tzinfo", datetime.datetime(2024, 5, 17, 23, 30, tzinfo=TZ), "20240517", "20240517"),
    Case("DATS", "blank", "", "00000000", "00000000"),
    Case("DATS", "iso", "2024-05-17",
         message="an ABAP Date takes 8 digits YYYYMMDD, a date, or an empty or all-blank text for the "
                 "initial date 00000000"),
    Case("NUMC", "int", 42, "00000042", "00000042", scalar_only=True),
    Case("NUMC", "float", 42.0, error=TypeError, message="a string of digits, an integer or a Decimal",
         scalar_only=True),
    Case("TIMS", "time-with-microseconds", datetime.time(12, 30, 5, 999999), "123005", "123005",
         scalar_only=True),
    Case("STRING", "trailing-nul", "ab\x00", "ab\x00", "ab\x00", scalar_only=True),
    Case("DF16", "zero-exponent", Decimal("0E-398"), "0E-398", Decimal("0E-398"), scalar_only=True),
    Case("DF16", "seventeen-digits", "12345678901234567",
         message="decimal float coefficient is outside what the format can hold", scalar_only=True),
    Case("DF16", "bytes", b"1", error=TypeError, message="a number or string", scalar_only=True),
    Case("UTCLONG", "text", "2024-01-15 10:30:00", "2024-01-15 10:30:00.0000000",
         "2024-01-15 10:30:00.0000000", scalar_only=True),
    Case("UTCLONG", "int", 1, "0001-01-01 00:00:00.0000000", "0001-01-01 00:00:00.0000000",
         scalar_only=True),
    Case("UTCLONG", "negative", -1, message="-1 does not fit in an ABAP Utclong", scalar_only=True),
    Case("UTCLONG", "past-9999", 2**62, message=f"{2**62} does not fit in an ABAP Utclong", scalar_only=True),
]

WIDTHS = {("CHAR", "scalar"): 10}  # characters; the NAME field holds 20


def cases():
    for case in CASES:
        for place in ALL:
            if case.scalar_only and place != "scalar":
                continue
            for route in ROUTES:
                yield pytest.param(case, PLACES[place], route,
                                   id=f"{case.type}-{case.name}-{place}-{route}")


def shown(value):
    """A value as refusals show it."""
    if isinstance(value, str):
        body = value.encode("utf-8", "backslashreplace").decode("utf-8")
        body = body.replace("\\", "\\\\") if "\\u" not in body else body.replace("\\u", "\\\\u")
        return '"' + body.replace('"', '\\"') + '"'
    if isinstance(value, float):
        return {"nan": "NaN", "-inf": "-inf"}.get(repr(value), repr(value))
    text = repr(value)
    return text if len(text) <= 32 else text[:32] + "..."


@pytest.mark.parametrize("case, place, route", cases())
def test_a_value_reaches_the_server_alike_on_both_routes(rsim, conns, case, place, route):
    param, field = TYPES[case.type]
    params = place.params(param, field, case.value)
    before = len(rsim.messages(step="call", function=place.function))
    if case.seen is None:
        with pytest.raises(case.error) as info:
            conns[route].call(place.function, params, {})
        where = place.where(param, field)
        if case.error is TypeError:
            assert str(info.value).startswith(f'{case.message} required for parameter "{where}", got ')
        else:
            width = WIDTHS.get((case.type, place.name), 20)
            assert str(info.value) == f"{where} {shown(case.value)}: {case.message.format(w=width)}"
            assert (info.value.code, info.value.key) == (17, "RFC_EXTERNAL_FAILURE")
        assert len(rsim.messages(step="call", function=place.function)) == before
        return
    result = conns[route].call(place.function, params, {})
    seen = place.seen(result, param, field)
    assert seen.rstrip(" ") == case.seen
    back = place.back(result, param, field)
    if place.name == "nested":
        # The image the server holds comes back: the same bytes either route.
        other = conns["classic"].call(place.function, params, {})
        assert back == place.back(other, param, field)
    elif isinstance(case.back, float):
        assert back == case.back and math.copysign(1, back) == math.copysign(1, case.back)
    elif isinstance(case.back, Decimal):
        assert str(back) == str(case.back)
    else:
        assert back == case.back


# --- fields left out ----------------------------------------------------------------------------


def initial_row(layout, id_=0):
    """A ZSIM_ROW image holding ABAP's initial values: blanks, the date
    00000000, a packed zero with its sign, zeros."""
    image = bytearray(layout.size)
    for f in layout.fields:
        if f.inttype == "C":
            image[f.offset:f.offset + f.intlen] = (" " * (f.intlen // 2)).encode("utf-16-le")
        elif f.inttype in "NDT":
            image[f.offset:f.offset + f.intlen] = ("0" * (f.intlen // 2)).encode("utf-16-le")
        elif f.inttype == "P":
            image[f.offset + f.intlen - 1] = 0x0C
    image[0:4] = struct.pack("<i", id_)
    return bytes(image)


@pytest.mark.parametrize("route", ROUTES)
def test_fields_left_out_reach_the_server_as_initial_values(rsim, conns, route):
    layout = zsim_row()
    result = conns[route].call("Z_SIM_NEST", {"I_NEST": {"ID": 3, "FLAG": "X"}}, {})
    # The nested structure left out: from its own layout, not zero bytes.
    assert result["E_NEST"]["ROW"][:layout.size] == initial_row(layout)
    assert result["E_SEEN"] == "ID=3;ROW.ID=0;ROW.NAME=;FLAG=X"
    result = conns[route].call("Z_SIM_NEST", {"I_NEST": {"ROW": {"ID": 9}}}, {})
    assert result["E_NEST"]["ROW"][:layout.size] == initial_row(layout, 9)
    # The same inside a structure and a table row.
    assert conns[route].call("Z_SIM_STRUCT", {"I_ROW": {"ID": 4}}, {})["E_SEEN"] == (
        "ID=4;NAME=                    ;AMOUNT=0.00;DAY=00000000;SCORE=0.0")
    seen = conns[route].call("Z_SIM_TABLE", {"ROW_COUNT": 0, "T_IN": [{"ID": 5}]}, {})["E_SEEN"]
    assert seen == "ID=5;NAME=                    ;AMOUNT=0.00;DAY=00000000;SCORE=0.0"
    if route == "classic":
        # The request itself carries the initial image.
        sent = rsim.messages(step="call", function="Z_SIM_TABLE")[-1]
        assert initial_row(layout, 5) in sent


# --- deep exports ---------------------------------------------------------------------------------


@pytest.mark.parametrize("count", [2, 0])
def test_deep_exports_come_back_alike_on_both_routes(conns, count):
    results = {route: c.call("Z_SIM_DEEPVAL", {"COUNT": count}, {}) for route, c in conns.items()}
    items = [f"item {k}" for k in range(1, count + 1)]
    assert results["classic"] == {
        "E_COUNT": count,
        "ES_DEEP": {"ID": count, "NAME": "deep & <value>", "ITEMS": items},
        "ET_NAMES": [f"NAME{k}" for k in range(1, count + 1)],
    }
    assert results["basxml"] == results["classic"]


@pytest.mark.parametrize("route", ROUTES)
def test_deep_values_of_other_shapes(conns, route):
    c = conns[route]
    # Fields left out at their initial value, elements the layout does not
    # know kept as they came (a leaf as str, children as a dict, "item"s as
    # a list), escaped names decoded.
    xml = ("<ES_DEEP><NAME>n</NAME><EXTRA><A>1</A><B>2</B></EXTRA><_--2FBIC_--2FF>s</_--2FBIC_--2FF>"
           "<LIST><item>x</item><item>y</item></LIST></ES_DEEP><ET_NAMES/>")
    assert c.call("Z_SIM_DEEPVAL", {"DEEP_XML": xml.replace("<ET_NAMES/>", "<ET_NAMES></ET_NAMES>")}, {}) == {
        "E_COUNT": 2, "ES_DEEP": {"ID": 0, "NAME": "n", "ITEMS": [], "EXTRA": {"A": "1", "B": "2"},
                                  "/BIC/F": "s", "LIST": ["x", "y"]},
        "ET_NAMES": []}
    # A value its field cannot hold names its place.
    with pytest.raises(lomra.ExternalRuntimeError) as info:
        c.call("Z_SIM_DEEPVAL", {"DEEP_XML": "<ES_DEEP><ID>seven</ID></ES_DEEP>"}, {})
    assert str(info.value).startswith("ES_DEEP-ID: ")
    # Nesting as deep as the peer likes is built without recursion (a basXML
    # document nests 128 elements at most).
    depth = 20000 if route == "classic" else 100
    xml = "<ES_DEEP><EXTRA>" + "<X>" * depth + "leaf" + "</X>" * depth + "</EXTRA></ES_DEEP>"
    node = c.call("Z_SIM_DEEPVAL", {"DEEP_XML": xml}, {})["ES_DEEP"]["EXTRA"]
    for _ in range(depth - 1):
        node = node["X"]
    assert node == {"X": "leaf"}


def test_deep_values_follow_the_read_options(conns):
    for c in conns.values():
        deep = c.call("Z_SIM_DEEPVAL", {"COUNT": 1}, {"rstrip": False})["ES_DEEP"]
        assert deep["NAME"] == "deep & <value>".ljust(20)


# --- readings that used to differ by route -------------------------------------------------------


def test_a_table_not_given_comes_back_on_both_routes(conns):
    for c in conns.values():
        result = c.call("Z_SIM_TABLE", {"ROW_COUNT": 1}, {})
        assert result["T_IN"] == [] and len(result["T_OUT"]) == 1


def test_a_blank_date_the_server_sends_stays_blank(conns):
    # Z_SIM_STRUCT without I_ROW answers with the simulator's own empty row,
    # whose date is blank.
    rows = {route: c.call("Z_SIM_STRUCT", {}, {})["E_ROW"] for route, c in conns.items()}
    assert rows["classic"]["DAY"] == " " * 8
    assert rows["basxml"] == rows["classic"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("param, text", [("I_DATS", "20241301"), ("I_DATS", "00000101"), ("I_TIMS", "240000")])
def test_dtime_keeps_the_text_of_what_python_cannot_hold(conns, route, param, text):
    result = conns[route].call("Z_SIM_ECHO", {param: text, "I_DATS" if param == "I_TIMS" else "I_TIMS": ""},
                               {"dtime": True})
    assert result["E_" + param[2:]] == text
    # The rest of the result is read as usual.
    assert result["E_TIMS" if param == "I_DATS" else "E_DATS"] in (datetime.time(0, 0), None)


@pytest.mark.parametrize("route", ROUTES)
def test_a_key_with_a_lone_surrogate_names_its_place(conns, route):
    with pytest.raises(lomra.ExternalRuntimeError) as info:
        conns[route].call("Z_SIM_STRUCT", {"I_ROW": {"N\ud800": 1}}, {})
    assert (str(info.value), info.value.code) == (
        "I_ROW: ZSIM_ROW has no field named by a key with a lone surrogate", 20)
    with pytest.raises(lomra.ExternalRuntimeError) as info:
        conns[route].call("Z_SIM_STRUCT", {"I_\ud800": 1}, {})
    assert (str(info.value), info.value.code) == (
        "Z_SIM_STRUCT has no parameter named by a key with a lone surrogate", 20)
