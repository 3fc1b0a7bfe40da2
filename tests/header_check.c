/* Compiled as C and as C++ by header_check.cmake: the public header declares what callers use,
   with the record laid out as nine 32-bit fields. */
#include <epochlist/st_time.h>

#include <stddef.h>

#ifdef __cplusplus
#define CHECK(name, condition) static_assert(condition, #name)
#else
#define CHECK(name, condition) typedef char name[(condition) ? 1 : -1]
#endif

CHECK(record_size, sizeof(ST_TIME) == 36);
CHECK(clock_first, offsetof(ST_TIME, clock) == 0);
CHECK(count_second, offsetof(ST_TIME, count) == 4);
CHECK(date_third, offsetof(ST_TIME, date) == 8);
CHECK(gps_count_fourth, offsetof(ST_TIME, gps_count) == 12);
CHECK(week_count_fifth, offsetof(ST_TIME, week_count) == 16);
CHECK(week_sixth, offsetof(ST_TIME, week) == 20);
CHECK(yyyy_seventh, offsetof(ST_TIME, yyyy) == 24);
CHECK(mm_eighth, offsetof(ST_TIME, mm) == 28);
CHECK(dd_ninth, offsetof(ST_TIME, dd) == 32);

/* Every field with its exact type, signed or not: a caller's arithmetic and printf formats
   depend on it. */
#ifdef __cplusplus
template <class A, class B> struct same_type { enum { value = 0 }; };
template <class A> struct same_type<A, A> { enum { value = 1 }; };
#define FIELD_IS(field, type) CHECK(field##_type, (same_type<decltype(ST_TIME::field), type>::value))
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define FIELD_IS(field, type) CHECK(field##_type, _Generic(((ST_TIME*)0)->field, type: 1, default: 0))
#else
#define FIELD_IS(field, type) CHECK(field##_type, 1) /* C99 has no way to ask */
#endif
FIELD_IS(clock, uint32_t);
FIELD_IS(count, int32_t);
FIELD_IS(date, uint32_t);
FIELD_IS(gps_count, int32_t);
FIELD_IS(week_count, int32_t);
FIELD_IS(week, int32_t);
FIELD_IS(yyyy, int32_t);
FIELD_IS(mm, int32_t);
FIELD_IS(dd, int32_t);

/* Every declaration with its exact type: a changed signature fails to convert. */
void (*time_init)(ST_TIME*) = Time_init;
void (*set_yyyy_mm_dd)(ST_TIME*, uint32_t) = Set_yyyy_mm_dd;
int8_t (*week_culc)(const ST_TIME*) = Week_culc;
double (*to_julius)(const ST_TIME*) = yyyymmdd_to_Julius;
uint32_t (*count_to_clock)(uint32_t) = Count_to_Clock;
uint32_t (*clock_to_count)(uint32_t) = Clock_to_Count;
void (*increase_clock)(ST_TIME*, int32_t) = Increase_Clock;
int32_t (*date2ddd)(const ST_TIME*) = Date2ddd;
int32_t (*date2gpsweek)(const ST_TIME*) = Date2GPSweek;
bool (*is_real_date)(uint32_t) = Is_real_date;
const char* const* week_arr = WEEK_ARR;
