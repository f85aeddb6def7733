#!/usr/bin/env bash
# Writes the seed inputs of each fuzz target into fuzz/corpus/<target>/. The seeds of the
# script-driven targets follow the byte layout their sources read (fuzz/fuzz_input.h: one
# operation byte, then its arguments, integers little-endian); each line below says what a
# seed does. Run it again after changing a layout; libFuzzer keeps what it finds elsewhere.
set -euo pipefail
cd "$(dirname "$0")"

seed() {  # seed <target> <name> <printf format>
  mkdir -p "$1"
  printf -- "$3" >"$1/$2"
}

# --- text conversions: the text scanned, whose first bytes are also formatted -------------
seed text_conversions decimal '1234.5'
seed text_conversions exponent '  -0.5e-3'
seed text_conversions integer '\t+9223372036854775807'
seed text_conversions integer_overflow '-9223372036854775809'
seed text_conversions overflow '1e400'
seed text_conversions underflow '-4.9e-325'
seed text_conversions subnormal '2.2250738585072011e-308'
seed text_conversions point_only '.5e'
seed text_conversions exponent_sign_only '7E+x'
seed text_conversions hexadecimal '0x1p3'
seed text_conversions infinity 'infinity'
seed text_conversions field_cut '123456789012345.6'

# --- bridge link: 0 bring-up, 1 close, 2 read, 3 write, 4 command, 5 new link, 6 batch, ------
# 7 cancel flag (0 none, 1 given, 2 N: given and set at the device's (N+1)th call from now)
# Every device call takes a status byte (0 = Ok); a write a count byte (0 = all of it); a
# read a count byte (0 = the whole buffer) and then the bytes it hands back.
bring_up='\x00\x00\x00''\x00\x00\x00\x00\x00''\x00\x00''\x00\x00\xFA\xAA''\x00\x00''\x00'
seed bridge_link bring_up "$bring_up"
seed bridge_link wrong_sync '\x00\x00\x00''\x00\x00\x00\x00\x00''\x00\x00''\x00\x00\x12\x34''\x00'
seed bridge_link late_sync '\x00\x00\x00''\x00\x00\x00\x00\x00''\x00\x00''\x00\x02''\x00\x00\xFA\xAA''\x00\x00''\x00'
seed bridge_link no_device '\x00\x02''\x00\x00\x00'
# Bring-up, read STATUS (4 bytes), write FH_SPEED = 1000, command 0x41, close, bring-up again.
seed bridge_link accesses "$bring_up"'\x02\x26\x03\x00\x00\x00\x00''\x00''\x00\x00''\x00\x00''\x00\x00\x12\x34\x56\x78''\x03\x1B\x01\xE8\x03\x00\x00''\x00''\x00\x00''\x04\x41''\x00''\x00\x00''\x01\x00'"$bring_up"
# Bring-up, then a read whose answer is cut to 3 bytes and a write that sends 5 bytes.
seed bridge_link short_transfers "$bring_up"'\x02\x26\x03\x00\x00\x00\x00''\x00''\x00\x00''\x00\x05''\x00\xAB\xCD''\x03\x23\x01\x05\x00\x00\x00''\x00''\x00\x07''\x05\x00'
# Bring-up, then two batches of STATUS and OP_MODE (number, width tag, value each): the first
# purges and ends on fence 0xAB, the second, after a clean one, does not purge and ends on 0xAA.
batch_reads='\x06\x02''\x26\x03\x00\x00\x00\x00''\x23\x01\x00\x00\x00\x00'
seed bridge_link batches "$bring_up$batch_reads"'\x00''\x00\x00''\x00\x00\x00\x00\x12\x34\x56\x78\x00\x00\xAB\xCD\xFA\xAB'"$batch_reads"'\x00\x00''\x00\x00\x00\x00\x01\x02\x03\x04\x00\x00\x05\x06\xFA\xAA'
# A cancel flag set at the first read of the synchronisation answer: the bring-up closes.
seed bridge_link cancelled_bring_up '\x07\x02\x06'"$bring_up"

# --- engine: 0 bytes, 1 bit mode, 2 reset, 3 purge rx, 4 purge tx, 5 read, ----------------
# 6 direct register write, 7 keep answers, 8 queue answer, 9 time step (us), 10 board inputs,
# 11 freeze, 12 probe, 13 register write frame (number, width - 1, value), 14 direct read
mpsse='\x01\x00\x00'
setup='\x00\x0B\xAA\x80\xFF\x0B\x82\x0F\x0F\x86\x03\x00\x85''\x05\x10\x00'
read_status='\x00\x0F\x80\x00\xFB\x35\x05\x00\x03\x26\x00\x00\x00\x00\x80\x18\xFB''\x05\x06\x00'
profile='\x0D\x14\x01\x5F\x09\x00\x00''\x0D\x19\x01\xC8\x00\x00\x00''\x0D\x1B\x01\xD0\x07\x00\x00''\x0D\x12\x01\xA9\x02\x00\x00''\x0D\x10\x01\x54\x05\x00\x00'
seed mpsse_engine bring_up "$mpsse$setup$read_status"
# Ramped continuous move: profile, OP_MODE 0, start 0x43, a second on, read STATUS, stop 0x32.
seed mpsse_engine ramped_move "$mpsse$setup$profile"'\x0D\x23\x01\x00\x00\x00\x00''\x0D\x25\x00\x43\x00\x00\x00''\x09\x40\x42\x0F\x00'"$read_status"'\x0D\x25\x00\x32\x00\x00\x00''\x09\x40\x42\x0F\x00''\x0E\x36'
# Preset move of 1000 pulses with the ramp-down point given, read COUNTER half-way and after.
seed mpsse_engine preset_move "$mpsse$setup$profile"'\x0D\x16\x02\x00\x01\x00\x00''\x0D\x23\x01\x85\x04\x00\x00''\x0D\x1F\x03\xE8\x03\x00\x00''\x0D\x25\x00\x43\x00\x00\x00''\x09\x20\xA1\x07\x00''\x0E\x2E''\x09\x00\xE1\xF5\x05''\x0E\x2E\x0E\x26'
# Bit-mode clocking mid-byte, loopback, pin reads, TMS, a bad command, purges.
seed mpsse_engine odd_commands "$mpsse"'\x00\x10\x80\x00\xFB\x33\x02\xA5\x31\x00\x00\x5A\x84\x35\x00\x00\xC3\x85''\x00\x06\x81\x83\x6B\x03\x81\xAB''\x05\x20\x00''\x0C\xAB''\x00\x05\x11\x03\x00\x01\x02''\x04\x03\x02\x00\x01'

# --- driver: 0 SetSpeed, 1 MovePreset, 2 MoveContinuous, 3 MoveModeOne, 4 ReadSpeed, ------
# 5 ReadCounter, 6 ReadStatusBits, 7 ReadMonitor, 8..11 hand-made records, 12 new driver.
# Start command byte 0/1/2 = 0x40/0x41/0x43; a double is a tag 0 and an integer in 1/64;
# every access takes a result byte (0 = success) and a read also four value bytes.
ud='\x02''\x00\x00\x19\x00\x00''\x00\x00\xFA\x00\x00''\x00\x10\x00\x00\x00''\x00\x20\x00\x00\x00''\x00'
ok_read='\x00\x00\x00\x00\x00'
seven='\x00\x00\x00\x00\x00\x00\x00'
# Asymmetric ramped profile (100 Hz to 1000 Hz), a short preset move of 100, then the monitor.
seed driver short_preset '\x00'"$ud$ok_read$seven"'\x01\x02\x64\x00\x00\x00'"$ok_read$seven$ok_read"'\x00\x00\x00''\x07'
# Same profile, a long minus move, then Jog and an origin search.
seed driver long_preset '\x00'"$ud$ok_read$seven"'\x01\x02\x00\x00\xFF\xFF'"$ok_read"'\x00\x00\x00''\x02\x02\x01'"$ok_read"'\x00\x00''\x03\x02\x00\x01'
# Start at FL with a failing second write, then every monitor read.
seed driver failed_write '\x00\x00''\x00\x00\x19\x00\x00''\x00\x00\x00\x00\x00''\x00\x00\x00\x00\x00''\x00\x00\x00\x00\x00''\x00''\x00\x01''\x04\x05\x06\x07'
