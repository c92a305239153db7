# Wall-clock times of the machine's zone argv[1] converted into the zone
# argv[2] by Python's zoneinfo over the system's tzdata, on the days either
# zone switches its clock in the years argv[3] to argv[4] and on one plain
# day of each month. One line per instant:
#   y m d hh mm  y m d hh mm   (machine wall time, then the other zone's)
# Instants within two hours of a switch in either zone are left out: the
# zones travel as yearly rules read at wall time, which cannot place the
# switch hour itself.
import datetime
import sys
import zoneinfo

machine, other = zoneinfo.ZoneInfo(sys.argv[1]), zoneinfo.ZoneInfo(sys.argv[2])
first, last = int(sys.argv[3]), int(sys.argv[4])
utc = datetime.timezone.utc
margin = datetime.timedelta(hours=2)


def offset(zone, at):
    return at.astimezone(zone).utcoffset()


def near_switch(at):
    return any(offset(z, at - margin) != offset(z, at + margin) for z in (machine, other))


days = set()
for year in range(first, last + 1):
    day = datetime.date(year, 1, 1)
    while day.year == year:
        for zone in (machine, other):
            noon = datetime.datetime(day.year, day.month, day.day, 12, tzinfo=utc)
            if offset(zone, noon - datetime.timedelta(days=1)) != offset(zone, noon + datetime.timedelta(days=1)):
                days.update({day - datetime.timedelta(days=1), day, day + datetime.timedelta(days=1)})
        if day.day == 15:
            days.add(day)
        day += datetime.timedelta(days=1)

for day in sorted(days):
    for hh, mm in ((0, 0), (0, 30), (6, 0), (12, 0), (18, 0), (23, 59)):
        wall = datetime.datetime(day.year, day.month, day.day, hh, mm, tzinfo=machine)
        at = wall.astimezone(utc)
        if at.astimezone(machine).replace(tzinfo=None) != wall.replace(tzinfo=None) or near_switch(at):
            continue
        out = at.astimezone(other)
        print(day.year, day.month, day.day, hh, mm, out.year, out.month, out.day, out.hour, out.minute)
