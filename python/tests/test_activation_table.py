"""The Python binding's activations against the table they are generated
from, contract/activations.csv: every row is a member, named, numbered and
exported as the table says, with its gain, and the refusals of an unknown
code name the table's last code."""

import csv
import math
import struct
import zlib

import pytest

import tarvelo
from conftest import REPOSITORY
from tarvelo import Activation, InvalidArgumentError, NotASavedNetworkError
from tarvelo.activation import activation_from
from tarvelo.initial_weights import draw_weights
from tarvelo.model_file import decode

with (REPOSITORY / "contract" / "activations.csv").open(newline="", encoding="utf-8") as _table:
    ROWS = list(csv.DictReader(_table))
LAST = len(ROWS) - 1
NAMES = ", ".join(row["name"] for row in ROWS)


def test_the_enum_is_the_table_in_order():
    assert [(member.name, member.value) for member in Activation] == [
        (row["name"].upper(), int(row["code"])) for row in ROWS
    ]
    assert [member.label for member in Activation] == [row["name"] for row in ROWS]


@pytest.mark.parametrize("row", ROWS, ids=[row["name"] for row in ROWS])
def test_each_row_is_exported_named_and_drawn_with_its_gain(row):
    member = Activation(int(row["code"]))
    upper = row["name"].upper()
    assert getattr(tarvelo, upper) is member and upper in tarvelo.__all__
    assert activation_from(row["name"]) is member
    assert activation_from(row["name"].replace("_", "-").title()) is member
    assert member.gain == float(row["gain"])
    # The first value of a fresh generator is 41; the scale is the gain's.
    _, weights = draw_weights(1, 8, 2, member)
    assert weights[0, 0] == ((41 / 32767.0) * 2 - 1) * math.sqrt(float(row["gain"]) / 8)


def _one_layer_file(code):
    body = b"TARVELO\0" + struct.pack("<II", 1, 1) + struct.pack("<3I", 1, 1, code)
    body += struct.pack("<2d", 0.5, 0.0)
    return body + struct.pack("<I", zlib.crc32(body))


def test_refusals_of_an_unknown_code_name_the_tables_last_code():
    unknown = len(ROWS)
    with pytest.raises(InvalidArgumentError) as raised:
        activation_from(unknown)
    assert str(raised.value) == f"activation: unknown code {unknown}; expected 0..{LAST} ({NAMES})"
    with pytest.raises(InvalidArgumentError) as raised:
        activation_from("no_such_activation")
    assert str(raised.value).endswith(f"expected one of {NAMES} or a code 0..{LAST}")

    with pytest.raises(NotASavedNetworkError) as raised:
        decode(_one_layer_file(unknown), "model.tarvelo")
    assert str(raised.value) == (
        "model.tarvelo: unknown activation at byte 24: "
        f"layer 0 has activation code {unknown}, the codes are 0 to {LAST}"
    )
    for row in ROWS:
        assert decode(_one_layer_file(int(row["code"]))).layers[0][2] == int(row["code"])
