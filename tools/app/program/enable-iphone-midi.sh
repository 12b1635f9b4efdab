#!/bin/sh
# Run by the helper (as "/bin/sh <this file>") when the user or the core asks for the iPhone as
# a MIDI device; the helper writes the last words printed here into its log. An iPhone on USB
# shows up as an ALSA MIDI port once the phone offers MIDI over its cable.
found=""
for d in /sys/bus/usb/devices/*; do
  [ -r "$d/idVendor" ] || continue
  if [ "$(cat "$d/idVendor" 2>/dev/null)" = "05ac" ]; then
    found="$(cat "$d/product" 2>/dev/null || echo iPhone)"
    break
  fi
done
if [ -z "$found" ]; then
  echo "iPhone не подключён по кабелю"
  exit 1
fi
if [ -r /proc/asound/seq/clients ] && grep -qi "iphone" /proc/asound/seq/clients; then
  echo "$found: MIDI включён"
else
  echo "$found: нет MIDI-порта — включите MIDI на телефоне"
fi
