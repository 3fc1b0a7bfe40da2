# What the Debian and RPM packages say about themselves: one summary and one description per
# package, shared by both formats. Description lines stay under 80 columns; an empty line
# separates paragraphs.

set(PROGRAM_SUMMARY "GPS-time epoch lists for orbit computations")
set(PROGRAM_DESCRIPTION
"epochlist writes an epoch file: the sample times between two calendar dates
at a fixed spacing, one line each, as the date (yyyymmdd) and the GPS seconds
of week. Orbit determination and propagation codes that take their sample
times in GPS time read such lists.

The file named holds either its old content or the complete new list,
whatever happens to the run: a failed write, a full disk or a signal never
leaves a truncated list.")

set(DEVELOPMENT_SUMMARY "GPS time record and calendar arithmetic (development files)")
set(DEVELOPMENT_DESCRIPTION
"The time module of epochlist: a plain record that keeps a calendar date, the
time of day, the seconds since the GPS epoch and the seconds of the GPS week
in step as it is moved through time, with day of week, Julian date, day of
year, GPS week and clock conversions, exact for every day of years 1 to 9999.

This package holds the static library, its header for C and C++, the Fortran
interface, the CMake package (find_package(epochlist)) and the pkg-config file
(epochlist-time).")
