# Expands the first series of an iCalendar file as a peer would: the
# DTSTART, RRULE and EXDATE of its first VEVENT through python3-dateutil's
# rrulestr, zones from the file's own VTIMEZONE components (dateutil's
# tzical). Prints each occurrence from "first" to "last" (yyyymmdd, both
# included) in the named zone as "yyyymmdd minutes-after-midnight", one a
# line.
#
#   series_expand.py calendar.ics Europe/Berlin 20300101 20301231
import datetime
import io
import sys

from dateutil import rrule, tz

path, zone, first, last = sys.argv[1:5]
with open(path, newline="") as f:
    text = f.read()
lines = text.replace("\r\n ", "").replace("\n ", "").replace("\r\n\t", "").splitlines()

zones, series, done, depth = [], [], False, []
for line in lines:
    if line.startswith("BEGIN:"):
        depth.append(line[6:])
    if "VTIMEZONE" in depth:
        zones.append(line)
    elif depth[-1:] == ["VEVENT"] and not done:
        name = line.split(":", 1)[0].split(";", 1)[0]
        if name in ("DTSTART", "RRULE", "EXDATE"):
            series.append(line)
    if line.startswith("END:") and depth:
        done = done or depth.pop() == "VEVENT"

tzids = {}
if zones:
    catalog = tz.tzical(io.StringIO("\r\n".join(zones) + "\r\n"))
    for key in catalog.keys():
        tzids[key] = catalog.get(key)
rules = rrule.rrulestr("\n".join(series), forceset=True, tzids=tzids)
local = tz.gettz(zone)
lo = datetime.datetime.strptime(first, "%Y%m%d").replace(tzinfo=local)
hi = datetime.datetime.strptime(last, "%Y%m%d").replace(tzinfo=local) + datetime.timedelta(days=1)
for when in rules.between(lo, hi, inc=True):
    here = when.astimezone(local)
    print(here.strftime("%Y%m%d"), here.hour * 60 + here.minute)
