# For each zone of the VTIMEZONE file argv[1], its UTC offset in minutes
# (Python's zoneinfo over the system's tzdata) at 12:00 UTC on the 15th of
# every month of the years argv[2] to argv[3]: one line "TZID m1 m2 ...".
import datetime
import re
import sys
import zoneinfo

first, last = int(sys.argv[2]), int(sys.argv[3])
for zone in re.findall(r"^TZID:(.*?)\r?$", open(sys.argv[1]).read(), re.M):
    info = zoneinfo.ZoneInfo(zone)
    offsets = []
    for year in range(first, last + 1):
        for month in range(1, 13):
            at = datetime.datetime(year, month, 15, 12, tzinfo=datetime.timezone.utc)
            offsets.append(int(at.astimezone(info).utcoffset().total_seconds() // 60))
    print(zone, *offsets)
