# For each line "yyyymmdd RRULE" on stdin, the days of the rule's
# occurrences from that start up to argv[1] (yyyymmdd, included) as one line
# of yyyymmdd values (python3-dateutil's rrule).
import datetime
import sys

from dateutil import rrule

until = datetime.datetime.strptime(sys.argv[1], "%Y%m%d")
for line in sys.stdin:
    start, rule = line.split()
    days = rrule.rrulestr(rule, dtstart=datetime.datetime.strptime(start, "%Y%m%d")).between(
        datetime.datetime.min, until, inc=True)
    print(" ".join(d.strftime("%Y%m%d") for d in days))
