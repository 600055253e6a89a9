"""The gateway's own key pair and certificate: made once, on the first start that finds no key."""
import os
import re
import stat
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

from harness.bridge import Bridge
from harness.broker import Mosquitto
from harness.keys import is_prime, openssl, public_exponent, rsa_key
from harness.ports import free_port

RunConfig = Callable[..., Bridge]
StartWith = Callable[[Optional[str], Optional[str]], Bridge]


@pytest.fixture
def start_with(run_config: RunConfig, broker: Mosquitto) -> StartWith:
    """A daemon with these paths, past its start. Its server asks for no certificate."""

    def start(key: Optional[str], cert: Optional[str]) -> Bridge:
        bridge = run_config(
            free_port(),
            {
                "ns": {"url": broker.url, "type": "chirpstack"},
                "security": {"private_key": key, "bridge_cert": cert},
            },
        )
        bridge.wait_connected()
        return bridge

    return start


@pytest.fixture
def made_pair(tmp_path: Path, start_with: StartWith) -> tuple[Path, Path]:
    start_with("gateway.key", "gateway.pem").stop()
    return tmp_path / "gateway.key", tmp_path / "gateway.pem"


def said(bridge: Bridge) -> list[str]:
    """What the key manager logged, as "LEVEL text"."""
    pattern = re.compile(r"\[(\w+) *\] bridge_key_manager\.cpp:\d+ (.*)")
    found = (pattern.search(line) for line in bridge.log.lines)
    return [f"{match.group(1)} {match.group(2)}" for match in found if match]


def generation_of(key: str) -> list[str]:
    return [
        f"INFO generating security keys in {key}",
        "INFO generating secure prime number...",
        "INFO generating RSA private key...",
        "INFO generating done",
    ]


def default_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def test_key_is_a_sound_rsa_key_of_2048_bits_in_the_traditional_form(made_pair: tuple[Path, Path]) -> None:
    key, _ = made_pair
    assert openssl("rsa", "-in", str(key), "-check", "-noout") == "RSA key ok\n"
    assert "Private-Key: (2048 bit, 2 primes)" in openssl("rsa", "-in", str(key), "-text", "-noout")
    text = key.read_text()
    assert text.startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    assert text.endswith("\n-----END RSA PRIVATE KEY-----\n")
    assert openssl("rsa", "-in", str(key), "-traditional") == text


def test_public_exponent_is_a_safe_prime_of_32_bits(made_pair: tuple[Path, Path]) -> None:
    exponent = public_exponent(made_pair[0])
    assert exponent.bit_length() == 32
    assert is_prime(exponent)
    assert is_prime((exponent - 1) // 2)


def test_key_is_for_the_owner_alone_and_the_certificate_has_the_default_mode(
    made_pair: tuple[Path, Path]
) -> None:
    key, cert = made_pair
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert stat.S_IMODE(cert.stat().st_mode) == default_mode()


def test_certificate_has_the_fixed_properties(made_pair: tuple[Path, Path]) -> None:
    key, cert = made_pair
    text = openssl("x509", "-in", str(cert), "-noout", "-text")
    assert "Version: 3 (0x2)" in text
    assert "Serial Number: 1 (0x1)" in text
    assert re.findall("Signature Algorithm: (.*)", text) == ["sha1WithRSAEncryption"] * 2
    assert re.findall("(?:Issuer|Subject): (.*)", text) == ["C = CA, CN = localhost, O = SARNIVEL"] * 2
    assert "X509v3" not in text
    assert openssl("x509", "-in", str(cert), "-noout", "-pubkey") == openssl(
        "rsa", "-in", str(key), "-pubout"
    )
    assert cert.read_text() == openssl("x509", "-in", str(cert))


def test_names_are_of_the_types_that_the_library_chooses_for_ascii(made_pair: tuple[Path, Path]) -> None:
    text = openssl("x509", "-in", str(made_pair[1]), "-noout", "-subject", "-nameopt", "multiline,show_type")
    assert re.findall(r"= (\w+):(\w+)", text) == [
        ("PRINTABLESTRING", "CA"),
        ("UTF8STRING", "localhost"),
        ("UTF8STRING", "SARNIVEL"),
    ]


def test_certificate_is_signed_with_its_own_key(made_pair: tuple[Path, Path]) -> None:
    cert = str(made_pair[1])
    assert openssl("verify", "-check_ss_sig", "-auth_level", "0", "-CAfile", cert, cert) == f"{cert}: OK\n"


def test_certificate_is_valid_for_365_days_from_its_generation(made_pair: tuple[Path, Path]) -> None:
    cert = made_pair[1]
    text = openssl("x509", "-in", str(cert), "-noout", "-dates", "-dateopt", "iso_8601")
    start, end = (datetime.fromisoformat(when.replace("Z", "+00:00")) for when in re.findall("=(.*)", text))
    assert end - start == timedelta(days=365)
    assert 0 <= cert.stat().st_mtime - start.timestamp() < 60


def test_generation_is_told_step_by_step(start_with: StartWith) -> None:
    assert said(start_with("gateway.key", "gateway.pem")) == generation_of("gateway.key")


def test_next_start_uses_what_is_there(made_pair: tuple[Path, Path], start_with: StartWith) -> None:
    before = [(path.read_bytes(), path.stat().st_mtime_ns) for path in made_pair]
    assert said(start_with("gateway.key", "gateway.pem")) == []
    assert [(path.read_bytes(), path.stat().st_mtime_ns) for path in made_pair] == before


def test_every_gateway_makes_keys_of_its_own(tmp_path: Path, start_with: StartWith) -> None:
    start_with("one.key", "one.pem").stop()
    start_with("two.key", "two.pem").stop()
    assert (tmp_path / "one.key").read_bytes() != (tmp_path / "two.key").read_bytes()
    assert public_exponent(tmp_path / "one.key") != public_exponent(tmp_path / "two.key")


@pytest.mark.parametrize("content", ["", "no key at all\n"], ids=["empty", "garbage"])
def test_existing_key_file_is_never_overwritten_whatever_it_holds(
    tmp_path: Path, start_with: StartWith, content: str
) -> None:
    key = tmp_path / "gateway.key"
    key.write_text(content)
    assert said(start_with("gateway.key", "gateway.pem")) == []
    assert key.read_text() == content
    assert not (tmp_path / "gateway.pem").exists()


def test_certificate_that_is_missing_beside_a_key_is_not_made(tmp_path: Path, start_with: StartWith) -> None:
    key = rsa_key(tmp_path / "gateway.key").read_bytes()
    assert said(start_with("gateway.key", "gateway.pem")) == []
    assert (tmp_path / "gateway.key").read_bytes() == key
    assert not (tmp_path / "gateway.pem").exists()


def test_old_certificate_goes_with_a_key_that_was_taken_away(
    made_pair: tuple[Path, Path], start_with: StartWith
) -> None:
    key, cert = made_pair
    before = cert.read_bytes()
    key.unlink()
    assert said(start_with("gateway.key", "gateway.pem")) == generation_of("gateway.key")
    assert cert.read_bytes() != before
    assert openssl("x509", "-in", str(cert), "-noout", "-pubkey") == openssl(
        "rsa", "-in", str(key), "-pubout"
    )


NOTHING_MADE: list[tuple[str, dict[str, Any], list[str]]] = [
    ("no paths", {"key": None, "cert": None}, []),
    ("certificate alone", {"key": None, "cert": "gateway.pem"}, []),
    ("key alone", {"key": "gateway.key", "cert": None}, ["ERROR empty certificate path is not allowed"]),
    (
        "below a file",
        {"key": "bridge.toml/gateway.key", "cert": "gateway.pem"},
        ["ERROR failed to query a file access: Not a directory"],
    ),
    (
        "empty path",
        {"key": "", "cert": "gateway.pem"},
        [
            *generation_of(""),
            "ERROR failed to open a keyfile",
            "ERROR unable to create security keys, aborting",
        ],
    ),
    (
        "missing directory",
        {"key": "keys/gateway.key", "cert": "gateway.pem"},
        [
            *generation_of("keys/gateway.key"),
            "ERROR failed to open a keyfile",
            "ERROR unable to create security keys, aborting",
        ],
    ),
]


@pytest.mark.parametrize("_case, paths, texts", NOTHING_MADE, ids=[row[0] for row in NOTHING_MADE])
def test_daemon_goes_on_without_keys_that_it_cannot_or_need_not_make(
    tmp_path: Path, start_with: StartWith, _case: str, paths: dict[str, Any], texts: list[str]
) -> None:
    bridge = start_with(paths["key"], paths["cert"])
    assert said(bridge) == texts
    assert bridge.running()
    assert {path.name for path in tmp_path.iterdir()} == {"bridge.toml", "broker"}


def test_next_start_tries_again_once_the_directory_is_there(tmp_path: Path, start_with: StartWith) -> None:
    bridge = start_with("keys/gateway.key", "keys/gateway.pem")
    bridge.stop()
    (tmp_path / "keys").mkdir()
    assert said(start_with("keys/gateway.key", "keys/gateway.pem")) == generation_of("keys/gateway.key")
    assert openssl("rsa", "-in", str(tmp_path / "keys/gateway.key"), "-check", "-noout") == "RSA key ok\n"
    assert (tmp_path / "keys/gateway.pem").exists()


def test_key_stays_when_its_certificate_cannot_be_written(tmp_path: Path, start_with: StartWith) -> None:
    bridge = start_with("gateway.key", "certs/gateway.pem")
    assert said(bridge) == [
        *generation_of("gateway.key"),
        "ERROR failed to create new certificate file: certs/gateway.pem",
        "ERROR failed to generate a bridge certificate",
    ]
    bridge.stop()
    key = (tmp_path / "gateway.key").read_bytes()
    (tmp_path / "certs").mkdir()
    assert said(start_with("gateway.key", "certs/gateway.pem")) == []
    assert (tmp_path / "gateway.key").read_bytes() == key
    assert not (tmp_path / "certs/gateway.pem").exists()
