! A Fortran 2008 program built with the installed module source and library.
program consumer
  use, intrinsic :: iso_c_binding, only: c_bool, c_int8_t, c_int32_t, c_sizeof
  use epochlist_time
  implicit none

  ! GPS week, day of the year and seconds of week at 00:00 of known days: the GPS epoch (a
  ! Sunday), the first week rollover, and three more.
  integer, parameter :: dates(5) = [19800106, 19990822, 20101022, 20121231, 20240229]
  integer, parameter :: gps_weeks(5) = [0, 1024, 1606, 1721, 2303]
  integer, parameter :: ddds(5) = [6, 234, 295, 366, 60]
  integer, parameter :: week_counts(5) = [0, 0, 432000, 86400, 345600]
  type(ST_TIME) :: t
  integer :: failures = 0
  integer :: i
  character(len=8) :: day

  do i = 1, size(dates)
    write (day, '(i8)') dates(i)
    call Time_init(t)
    call Set_yyyy_mm_dd(t, dates(i))
    call expect(day // ' GPS week', Date2GPSweek(t), gps_weeks(i))
    call expect(day // ' day of year', Date2ddd(t), ddds(i))
    call expect(day // ' week_count', t%week_count, week_counts(i))
  end do

  ! Plain literals as arguments; steps through a Saturday midnight and one second back.
  call Time_init(t)
  call Set_yyyy_mm_dd(t, 20101022)
  call expect('GPS week', Date2GPSweek(t), 1606)
  call expect('day of year', Date2ddd(t), 295)
  call expect('day code', int(Week_culc(t)), 5)
  call Increase_Clock(t, 3600)
  call expect('+3600 week_count', t%week_count, 435600)
  call expect('+3600 clock', t%clock, 10000)
  call Increase_Clock(t, 82800 + 86399)
  call expect('to Saturday 23:59:59 date', t%date, 20101023)
  call expect('to Saturday 23:59:59 week_count', t%week_count, 604799)
  call Increase_Clock(t, 1)
  call expect('+1 date', t%date, 20101024)
  call expect('+1 week_count', t%week_count, 0)
  call expect('+1 GPS week', Date2GPSweek(t), 1607)
  call Increase_Clock(t, -1)
  call expect('-1 date', t%date, 20101023)
  call expect('-1 week_count', t%week_count, 604799)

  call Set_yyyy_mm_dd(t, 20101022)
  call expect('Julian date * 2', int(yyyymmdd_to_Julius(t) * 2), 4910983)
  call expect('Count_to_Clock', Count_to_Clock(45296), 123456)
  call expect('Clock_to_Count', Clock_to_Count(123456), 45296)
  call expect('Is_real_date(20120229)', merge(1, 0, logical(Is_real_date(20120229))), 1)
  call expect('Is_real_date(20100229)', merge(1, 0, logical(Is_real_date(20100229))), 0)

  ! The interfaces have the C side's kinds: nine 32-bit fields in 36 bytes, an 8-bit day code
  ! (not a default integer) and a C bool. A wrong kind reads or passes the wrong bytes.
  call expect('size of ST_TIME', int(c_sizeof(t)), 36)
  call expect('kind of clock', kind(t%clock), c_int32_t)
  call expect('kind of count', kind(t%count), c_int32_t)
  call expect('kind of date', kind(t%date), c_int32_t)
  call expect('kind of gps_count', kind(t%gps_count), c_int32_t)
  call expect('kind of week_count', kind(t%week_count), c_int32_t)
  call expect('kind of week', kind(t%week), c_int32_t)
  call expect('kind of yyyy', kind(t%yyyy), c_int32_t)
  call expect('kind of mm', kind(t%mm), c_int32_t)
  call expect('kind of dd', kind(t%dd), c_int32_t)
  call expect('kind of Week_culc', kind(Week_culc(t)), c_int8_t)
  call expect('kind of Is_real_date', kind(Is_real_date(20101022)), c_bool)

  ! Week_culc's 8-bit code for each day of a week, and 7 outside 2000-01-02 ... 2099-12-30.
  do i = 0, 6
    call Set_yyyy_mm_dd(t, 20101017 + i)   ! Sunday 17 October 2010 to the Saturday after
    write (day, '(i8)') 20101017 + i
    call expect(day // ' day code', int(Week_culc(t)), i)
  end do
  call Set_yyyy_mm_dd(t, 20000101)
  call expect('20000101 day code', int(Week_culc(t)), 7)
  call Set_yyyy_mm_dd(t, 20991231)
  call expect('20991231 day code', int(Week_culc(t)), 7)

  if (failures /= 0) error stop 1
  print '(a)', 'Fortran consumer ok'

contains

  subroutine expect(what, got, want)
    character(len=*), intent(in) :: what
    integer, intent(in) :: got, want
    if (got /= want) then
      print '(a, ": got ", i0, ", want ", i0)', what, got, want
      failures = failures + 1
    end if
  end subroutine expect
end program consumer
