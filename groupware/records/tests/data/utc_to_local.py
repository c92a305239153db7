# For each UTC instant "y m d H M" on stdin, its wall time in the zone named
# by argv[1] as "julian-day minutes" (Python's zoneinfo over the system's
# tzdata).
import datetime
import sys
import zoneinfo

zone = zoneinfo.ZoneInfo(sys.argv[1])
for line in sys.stdin:
    y, mo, d, h, mi = map(int, line.split())
    local = datetime.datetime(y, mo, d, h, mi, tzinfo=datetime.timezone.utc).astimezone(zone)
    print(local.date().toordinal() + 1721425, local.hour * 60 + local.minute)
