#!/usr/bin/env bash
# Walk through a workstation's first run by hand against the local test peer.
#
#   scripts/try-with-test-peer.sh [BUILD_DIR]          a new workstation
#   scripts/try-with-test-peer.sh [BUILD_DIR] WORKDIR  start the same one again
#
# BUILD_DIR (default: build) holds KestrumGUI, libTavCore.so, libKylCore.so,
# libHLVAPI.so and firstrun_test_peer; when one is missing they are built first.
#
# It copies the program and the core plug-in into a work folder with an
# installation (kestrum.ini) whose six server groups point at 127.0.0.1 and
# whose [ports] are the test peer's, starts the peer (127.0.0.1 only, with the wallet
# server and its demo customer) and then the workstation. The key upload goes over HTTPS: the peer's test CA is made
# trusted for the workstation alone by a private mount namespace
# (unshare; nothing on the system changes). Everything stays in WORKDIR.
# KESTRUM_TRY_DAY=1 makes the peer play an operator's day (see the text shown).
# The receipt printer is the printer emulator (drivers/): the printer section
# of the data folder's devices.config.xml names it (with a port of its own:
# it opens none) once the first run has written that file, and it writes what
# it prints to WORKDIR/printer.log.
# The scanner library plays an attached scanner with no finger on it; copying
# the demo customer's finger into WORKDIR/scanner/finger puts it on.
# KESTRUM_TRY_WRAPPER is put in front of the program (e.g. "gdb --args").
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-$root/build}
work=${2:-}
bin="$build/bin"
for f in KestrumGUI libTavCore.so libKylCore.so libHLVAPI.so firstrun_test_peer drivers/driver.printer.PrinterEmulator.so; do
  if [[ ! -e "$bin/$f" ]]; then
    # A fresh checkout: install what is missing and build what is needed.
    bash "$root/scripts/deps.sh"
    KESTRUM_BUILD_DIR="$build" KESTRUM_TARGETS=kestrum_tryout bash "$root/scripts/build.sh"
    break
  fi
done
bin=$(cd "$bin" && pwd)

again=0
if [[ -n "$work" ]]; then
  [[ -d "$work/program" ]] || { echo "$work is not a folder made by this script" >&2; exit 1; }
  again=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/kestrum-try.XXXXXX")
fi
work=$(cd "$work" && pwd)
program="$work/program"
# Said at once: the peer and the program take some seconds to come up.
echo "Starting Kestrum and its test peer in $work ..."

processing_port=${KESTRUM_TRY_PROCESSING_PORT:-18888}
key_port=${KESTRUM_TRY_KEY_PORT:-14444}
image_port=${KESTRUM_TRY_IMAGE_PORT:-16721}
update_port=${KESTRUM_TRY_UPDATE_PORT:-16722}
wallet_port=${KESTRUM_TRY_WALLET_PORT:-14445}
reset_code="try-reset-code"
reset_password="try-reset-password"

if [[ $again -eq 0 ]]; then
  mkdir -p "$program/keys"
  cp "$bin/KestrumGUI" "$program/"
  for lib in "$bin"/*.so; do cp "$lib" "$program/"; done
fi
# The printer emulator (also into a work folder made before it came along).
mkdir -p "$program/drivers"
cp "$bin/drivers/driver.printer.PrinterEmulator.so" "$program/drivers/"

# The printer emulator as the receipt printer: named in the printer section of
# devices.config.xml with a port (the configuration asks for one; the
# emulator opens none). Only a section that names no printer is changed.
devices="$program/.tavo5/devices.config.xml"
use_printer_emulator() {
  [[ -s "$devices" ]] || return 1
  grep -q '<driver></driver>' "$devices" || return 0
  # Within the printer section only (the register's section has a port too).
  perl -0pe 's{<printer>.*?</printer>}{my $p = $&; $p =~ s|<driver></driver>|<driver>PrinterEmulator</driver>|;
             $p =~ s|<port></port>|<port>emulator</port>|; $p}se' "$devices" > "$devices.try" \
    && chmod 600 "$devices.try" && mv "$devices.try" "$devices"
}
export KESTRUM_PRINTER_EMULATOR_LOG="$work/printer.log"

day_option=()
[[ -n "${KESTRUM_TRY_DAY:-}" ]] && day_option=(--day)
"$bin/firstrun_test_peer" --pki "$work/pki" --processing-port "$processing_port" --key-port "$key_port" \
  --image-port "$image_port" --update-port "$update_port" --wallet-port "$wallet_port" "${day_option[@]}" \
  > "$work/peer.log" 2>&1 &
peer_pid=$!
trap 'kill "$peer_pid" 2>/dev/null || true' EXIT
# Waited for while it lives (a busy machine may take it many seconds to be
# ready); one that ended says why at once.
for _ in $(seq 1 1200); do
  grep -q '^processing:' "$work/peer.log" 2>/dev/null && break
  kill -0 "$peer_pid" 2>/dev/null || { cat "$work/peer.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^processing:' "$work/peer.log" || { echo "the test peer did not start" >&2; cat "$work/peer.log" >&2; exit 1; }
demo=$(grep '^wallet demo customer' "$work/peer.log" || true)
demo_login=$(sed -n 's/.*login \([^,]*\),.*/\1/p' <<< "$demo")
demo_password=$(sed -n 's/.*password \([^,]*\),.*/\1/p' <<< "$demo")

if [[ $again -eq 0 ]]; then
  # The processing server's public key comes with the installation.
  cp "$work/pki/server_public.pem" "$program/keys/server_public.pem"
  # The wallet's agent key and the wallet server's public key are provisioned
  # beside the program; the wallet copies them into its data folder.
  cp "$work/pki/wallet/agent_private.pem" "$program/keys/kyl_priv.key"
  cp "$work/pki/wallet/server_public.pem" "$program/keys/kyl_pub.pem"
  {
    echo "[database]"
    echo "key ="
    echo "[wallet]"
    echo "point_id = 11"
    echo "key_pass_phrase = peer-agent-pass"
    echo "database_key = try-wallet-database-key"
    echo "[servers]"
    for i in 0 1 2 3 4 5; do echo "group$i = 127.0.0.1"; done
    echo "[administrator]"
    echo "reset_code = $reset_code"
    echo "reset_password = $reset_password"
  } > "$program/kestrum.ini"
  chmod 600 "$program/kestrum.ini"

  # A copy of the system's trusted certificates with the test CA added, put
  # in place of /etc/ssl/certs for the workstation only.
  mkdir -p "$work/certs"
  cp -a /etc/ssl/certs/. "$work/certs/" 2>/dev/null || true
  cp "$work/pki/ca.pem" "$work/certs/kestrum-test-ca.pem"
  ln -sf kestrum-test-ca.pem "$work/certs/$(openssl x509 -hash -noout -in "$work/pki/ca.pem").0"
fi

# The peer's ports, as a site's installation names its servers' ports: the
# section [ports] of kestrum.ini, written anew at every start (the peer's
# ports may differ from the last start's).
perl -0pi -e 's/^\[ports\]\n(?:(?!\[).*\n)*//mg' "$program/kestrum.ini"
{
  echo "[ports]"
  echo "processing = $processing_port"
  echo "keys = $key_port"
  echo "images = $image_port"
  echo "updates = $update_port"
  echo "wallet = $wallet_port"
} >> "$program/kestrum.ini"
unset KESTRUM_DATA_DIR KESTRUM_SETTINGS
# An attached fingerprint scanner with no finger on it.
mkdir -p "$work/scanner"
rm -f "$work/scanner/finger"
export HLVAPI_SCANNER_DIR="$work/scanner"
finger="cp $work/pki/wallet/demo.finger $work/scanner/finger"
# What is started is built now: starting it again needs no install or build
# (without KESTRUM_NO_BUILD the same command installs and builds first).
# The line names what this start was given: the operator's day and ports
# other than the usual ones start the same peer again.
start_again="KESTRUM_NO_BUILD=1 bash $root/scripts/run.sh $work"
[[ "$build" == "$root/build" ]] || start_again="KESTRUM_BUILD_DIR=$build $start_again"
for given in KESTRUM_TRY_WALLET_PORT KESTRUM_TRY_UPDATE_PORT KESTRUM_TRY_IMAGE_PORT KESTRUM_TRY_KEY_PORT \
             KESTRUM_TRY_PROCESSING_PORT KESTRUM_TRY_DAY; do
  [[ -n "${!given:-}" ]] && start_again="$given=${!given} $start_again"
done

cat <<TEXT
Kestrum against the local test peer (processing and wallet servers on 127.0.0.1).
Work folder: $work   (peer log: $work/peer.log, data folder: $program/.tavo5)
TEXT
if [[ $again -eq 0 ]]; then
cat <<TEXT
First run: sign in as "Администратор" with an empty password; in the wizard "Далее";
  any point number, login and code, "Сгенерировать", "Далее"; "Обновить", "Далее";
  a new password twice, "Сменить", "Готово".
A payment: double-click a provider, type the details and 100, "Провести", "Да".
TEXT
else
  echo "Sign in as \"Администратор\" with the password set in the first run (reset code: $reset_code)."
fi
cat <<TEXT
The receipt printer is an emulator; what it prints goes to $work/printer.log.
  Receipts go to the system's print dialog until, in the settings' tab "Параметры печати",
  "Не использовать ККМ, задействовать системную печать" is unticked: then "Поиск" shows
  "PrinterEmulator", and "Тест", "X-Отчет" and "Z-Отчет" print on it; "Применить" keeps
  it, and "Чек" in the journal prints a receipt there.
The wallet: "Кошелек Kyl", login $demo_login, password $demo_password; or by finger: $finger
  (a payment after a sign-in by finger asks for the finger again: the same command)
Start this workstation again: $start_again
  (after a change to the sources, leave out KESTRUM_NO_BUILD=1 to build it first)
TEXT
if [[ -n "${KESTRUM_TRY_DAY:-}" ]]; then
cat <<TEXT
An operator's day: the providers "Связь",
"Интернет" (details checked online first), "Вода" (refused for good), "Свет"
(answered "later" three times, then accepted on later ticks of the payments
timer) and "Газ" (stays "В обработке": select it in the journal and press
"Отменить платеж на сервере"); every reply announces a newer providers list,
which the workstation fetches once, after the first answer to a payment or
to its statistics message (every 5 minutes), and which adds "Телевидение".
Then "Чек" in the journal, the statistics report with "Экспорт", and the
encashment with its summary; a second
operator with fewer rights is made in the settings window (roles, users).
Administrator reset code at the sign-in window: $reset_code (resets to "$reset_password").
TEXT
fi

# A first run writes devices.config.xml: the emulator is named as soon as it is there.
if ! use_printer_emulator; then
  ( for _ in $(seq 1 3000); do use_printer_emulator && exit 0; sleep 0.2; done ) &
  printer_pid=$!
  trap 'kill "$peer_pid" "$printer_pid" 2>/dev/null || true' EXIT
fi

read -ra wrapper <<< "${KESTRUM_TRY_WRAPPER:-}"
run=("${wrapper[@]}" "$program/KestrumGUI")
if unshare --user --map-root-user --mount true 2>/dev/null; then
  unshare --user --map-root-user --mount sh -c 'mount --bind "$1" /etc/ssl/certs && shift && exec "$@"' \
    sh "$work/certs" "${run[@]}"
else
  echo "warning: no private mount namespace here; the key upload will fail unless $work/pki/ca.pem is trusted" >&2
  "${run[@]}"
fi
