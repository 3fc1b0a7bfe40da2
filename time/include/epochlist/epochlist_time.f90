! GPS time record and calendar arithmetic for Fortran: bind(C) interfaces to the library
! epochlist_time, declared for C in epochlist/st_time.h, where each operation is described.
!
! Compile this file with your own sources and link the library, for instance
!   gfortran -std=f2008 $(pkg-config --variable=includedir epochlist-time)/epochlist/epochlist_time.f90 \
!     main.f90 $(pkg-config --libs epochlist-time)
! then write
!   use epochlist_time
!   type(ST_TIME) :: t
!   call Time_init(t)
!   call Set_yyyy_mm_dd(t, 20101022)     ! Date2GPSweek(t) is 1606, Date2ddd(t) 295
!   call Increase_Clock(t, 3600)         ! t%week_count is 435600
!
! The record's fields and the arguments are default integers, 32 bits wide like those of the
! C side, so plain literals pass as they are. Dates and clock numbers, unsigned in C, fit the
! positive range of a default integer. The day-name table WEEK_ARR is left to C and C++.
module epochlist_time
  use, intrinsic :: iso_c_binding, only: c_bool, c_double, c_int8_t, c_int32_t
  implicit none
  private

  public :: ST_TIME
  public :: Time_init, Set_yyyy_mm_dd, Week_culc, yyyymmdd_to_Julius, Count_to_Clock
  public :: Clock_to_Count, Increase_Clock, Date2ddd, Date2GPSweek, Is_real_date

  ! Refuses to compile where default integers are not the 32-bit integers of the C side
  ! (-fdefault-integer-8, for instance): literals would then not match the interfaces.
  integer(merge(c_int32_t, -1, kind(0) == c_int32_t)), parameter :: default_integer_is_32_bit = 0

  ! One instant: a date, a time of day and two GPS counters, kept in step by Increase_Clock.
  type, bind(C) :: ST_TIME
    integer(c_int32_t) :: clock      ! time of day as HHMMSS, [0, 235959]
    integer(c_int32_t) :: count      ! seconds since midnight, [0, 86399]
    integer(c_int32_t) :: date       ! (yyyy * 100 + mm) * 100 + dd
    integer(c_int32_t) :: gps_count  ! seconds since 1980-01-06 00:00, wraps modulo 2^32
    integer(c_int32_t) :: week_count ! seconds since Sunday 00:00 of the GPS week, [0, 604799]
    integer(c_int32_t) :: week       ! day counter modulo 7 moved with the date, [0, 6]
    integer(c_int32_t) :: yyyy       ! year
    integer(c_int32_t) :: mm         ! month, [1, 12]
    integer(c_int32_t) :: dd         ! day of month, [1, 31]
  end type ST_TIME

  interface
    ! Sets all nine fields to 0.
    subroutine Time_init(TIME) bind(C, name="Time_init")
      import :: ST_TIME
      type(ST_TIME), intent(out) :: TIME
    end subroutine Time_init

    ! Sets the date fields from a yyyymmdd number, and the GPS counters to 00:00 of that day.
    subroutine Set_yyyy_mm_dd(TIME, date) bind(C, name="Set_yyyy_mm_dd")
      import :: ST_TIME, c_int32_t
      type(ST_TIME), intent(inout) :: TIME
      integer(c_int32_t), value, intent(in) :: date
    end subroutine Set_yyyy_mm_dd

    ! Returns the day of the week, 0 = Sunday ... 6 = Saturday, from 2000-01-02 to 2099-12-30,
    ! and 7 outside that span.
    function Week_culc(TIME) bind(C, name="Week_culc") result(code)
      import :: ST_TIME, c_int8_t
      type(ST_TIME), intent(in) :: TIME
      integer(c_int8_t) :: code
    end function Week_culc

    ! Returns the Julian date at 00:00 of the record's date.
    function yyyymmdd_to_Julius(TIME) bind(C, name="yyyymmdd_to_Julius") result(jd)
      import :: ST_TIME, c_double
      type(ST_TIME), intent(in) :: TIME
      real(c_double) :: jd
    end function yyyymmdd_to_Julius

    ! Returns seconds since midnight k as HHMMSS.
    function Count_to_Clock(k) bind(C, name="Count_to_Clock") result(clock)
      import :: c_int32_t
      integer(c_int32_t), value, intent(in) :: k
      integer(c_int32_t) :: clock
    end function Count_to_Clock

    ! Returns HHMMSS clock number k as seconds since midnight.
    function Clock_to_Count(k) bind(C, name="Clock_to_Count") result(seconds)
      import :: c_int32_t
      integer(c_int32_t), value, intent(in) :: k
      integer(c_int32_t) :: seconds
    end function Clock_to_Count

    ! Moves the record by increase_time seconds, forward or back, keeping every field in step.
    subroutine Increase_Clock(TIME, increase_time) bind(C, name="Increase_Clock")
      import :: ST_TIME, c_int32_t
      type(ST_TIME), intent(inout) :: TIME
      integer(c_int32_t), value, intent(in) :: increase_time
    end subroutine Increase_Clock

    ! Returns the day of the year, 1 for 1 January.
    function Date2ddd(TIME) bind(C, name="Date2ddd") result(ddd)
      import :: ST_TIME, c_int32_t
      type(ST_TIME), intent(in) :: TIME
      integer(c_int32_t) :: ddd
    end function Date2ddd

    ! Returns the GPS week of the record's date, 0 from 1980-01-06 to 1980-01-12.
    function Date2GPSweek(TIME) bind(C, name="Date2GPSweek") result(week)
      import :: ST_TIME, c_int32_t
      type(ST_TIME), intent(in) :: TIME
      integer(c_int32_t) :: week
    end function Date2GPSweek

    ! Returns whether the yyyymmdd number names a real day of years 1 to 9999.
    function Is_real_date(date) bind(C, name="Is_real_date") result(real_date)
      import :: c_bool, c_int32_t
      integer(c_int32_t), value, intent(in) :: date
      logical(c_bool) :: real_date
    end function Is_real_date
  end interface
end module epochlist_time
