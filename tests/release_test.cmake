# Tests of the release packages that a release build made in PACKAGES, run by CTest as cmake -P:
#   MODE=deb:     both .deb are lintian-clean, hold exactly their own files, and the program is
#                 stripped and hardened, with Depends from its libraries;
#   MODE=rpm:     both .rpm pass rpmlint (RPMLINT_CONFIG) and hold the same files for /usr/lib64;
#   (both: the unpacked program runs, and C and C++ callers build against the unpacked
#   development files);
#   MODE=tarball: the portable tarball holds a static, stripped program that runs in an empty
#                 chroot (needs root; skipped otherwise);
#   MODE=zip:     the Windows zip holds exactly the stripped program, README.md, the man page as
#                 plain text and CHANGELOG.md, and the program runs (under EMULATOR);
#   MODE=sums:    SHA256SUMS lists every package with its right checksum;
#   MODE=again:   making the packages again, later, under another umask, time zone and locale,
#                 gives the same bytes (SETTINGS is the build's packaging settings).
# SOURCE_DIR, VERSION and LIBDIR (the Debian library directory) describe the build; CC and
# PKG_CONFIG build the C program in CONSUMER/c, and CMake the C++ project in CONSUMER/cxx,
# against an unpacked development package; WORK is the test's own scratch directory.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

function(expect_same_list what got want)
  list(SORT got)
  list(SORT want)
  if(NOT got STREQUAL want)
    string(REPLACE ";" "\n  " got "${got}")
    string(REPLACE ";" "\n  " want "${want}")
    message(FATAL_ERROR "${what}:\n  ${got}\nexpected exactly:\n  ${want}")
  endif()
endfunction()

# The one file PACKAGES holds under that name.
function(package name out)
  if(NOT EXISTS "${PACKAGES}/${name}")
    file(GLOB present RELATIVE "${PACKAGES}" "${PACKAGES}/*")
    message(FATAL_ERROR "no ${name} in ${PACKAGES}, which holds: ${present}")
  endif()
  set(${out} "${PACKAGES}/${name}" PARENT_SCOPE)
endfunction()

function(expect_stripped_elf path)
  run(file -b "${path}")
  if(NOT out MATCHES "ELF 64-bit" OR NOT out MATCHES ", stripped")
    message(FATAL_ERROR "not a stripped ELF program: ${path}: ${out}")
  endif()
endfunction()

# The development files unpacked under root/usr work where they lie: a C program builds
# against them through their pkg-config file, a C++ project through find_package.
function(build_consumers root libdir)
  if(NOT CC OR NOT PKG_CONFIG)
    message(STATUS "no C compiler or pkg-config here: the unpacked development files are not built against")
    return()
  endif()
  set(ENV{PKG_CONFIG_PATH} "${root}/usr/${libdir}/pkgconfig")
  run(sh -c "'${CC}' -std=c99 -Wall -Wextra -pedantic -Werror '${CONSUMER}/c/main.c' \
             -o '${root}/c-consumer' $('${PKG_CONFIG}' --cflags --libs epochlist-time)")
  run("${root}/c-consumer")
  expect_in("${out}" "C consumer ok")
  # Named, not searched for: CMake here looks in lib64 only on systems that use it.
  run(${CMAKE_COMMAND} -S "${CONSUMER}/cxx" -B "${root}/cxx-consumer"
      "-Depochlist_DIR=${root}/usr/${libdir}/cmake/epochlist")
  run(${CMAKE_COMMAND} --build "${root}/cxx-consumer")
  run("${root}/cxx-consumer/consumer")
  expect_in("${out}" "C++ consumer ok")
endfunction()

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

if(MODE STREQUAL "deb")
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  package(epochlist_${VERSION}_${arch}.deb program)
  package(libepochlist-time-dev_${VERSION}_${arch}.deb dev)

  # No error, no warning (and no override hides one: the packages carry none).
  execute_process(COMMAND lintian --fail-on error,warning "${program}" "${dev}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
    message(FATAL_ERROR "lintian (${rc}):\n${out}")
  endif()

  set(doc usr/share/doc/epochlist)
  set(devdoc usr/share/doc/libepochlist-time-dev)
  set(cmake usr/${LIBDIR}/cmake/epochlist)
  set(expected_program usr/bin/epochlist usr/share/man/man1/epochlist.1.gz
    ${doc}/README.md ${doc}/changelog.gz ${doc}/copyright)
  set(expected_dev usr/include/epochlist/st_time.h usr/include/epochlist/epochlist_time.f90
    usr/${LIBDIR}/libepochlist_time.a usr/${LIBDIR}/pkgconfig/epochlist-time.pc
    ${cmake}/epochlistConfig.cmake ${cmake}/epochlistConfigVersion.cmake
    ${cmake}/epochlistTargets.cmake ${cmake}/epochlistTargets-release.cmake
    ${devdoc}/changelog.gz ${devdoc}/copyright)
  foreach(which program dev)
    run(dpkg-deb --contents "${${which}}")
    string(REGEX MATCHALL "(^|\n)-[^\n]* \\./[^\n]*" lines "${out}")
    list(TRANSFORM lines REPLACE "^.* \\./" "")
    expect_same_list("files of ${${which}}" "${lines}" "${expected_${which}}")
    if(NOT out MATCHES "root/root" OR out MATCHES " [0-9]+/[0-9]+ ")
      message(FATAL_ERROR "entries not owned by root:\n${out}")
    endif()
    run(dpkg-deb -x "${${which}}" "${WORK}/${which}")
  endforeach()

  # Depends as dpkg-shlibdeps gives it: every library with the version whose symbols the program
  # uses, the C library among them.
  run(dpkg-deb -f "${program}" Depends)
  string(STRIP "${out}" depends)
  string(REPLACE ", " ";" depends "${depends}")
  if(NOT depends MATCHES "(^|;)libc6 ")
    message(FATAL_ERROR "Depends without the C library: ${out}")
  endif()
  foreach(d IN LISTS depends)
    if(NOT d MATCHES "^[a-z0-9.+-]+ \\(>= [0-9][^)]*\\)$")
      message(FATAL_ERROR "Depends names '${d}' without the version the program needs")
    endif()
  endforeach()
  run(dpkg-deb -f "${dev}" Depends)
  string(STRIP "${out}" out)
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "the development files depend on nothing, yet: ${out}")
  endif()

  # Stripped and hardened: full RELRO, bound at load, position independent, fortified calls.
  set(exe "${WORK}/program/usr/bin/epochlist")
  expect_stripped_elf("${exe}")
  run(readelf -W -h -l -d --dyn-syms "${exe}")
  foreach(mark "DYN \\(Position-Independent Executable file\\)" "GNU_RELRO" "FLAGS[^\n]*BIND_NOW|FLAGS_1[^\n]*NOW"
               "__[a-z]+_chk")
    if(NOT out MATCHES "${mark}")
      message(FATAL_ERROR "no ${mark} in the program's headers:\n${out}")
    endif()
  endforeach()

  # The changelog starts with this version; the copyright file says plainly that no licence
  # is granted, in the one paragraph a licence would replace.
  foreach(which program dev)
    file(GLOB changelog "${WORK}/${which}/usr/share/doc/*/changelog.gz")
    file(GLOB copyright "${WORK}/${which}/usr/share/doc/*/copyright")
    run(gzip -dc "${changelog}")
    if(NOT out MATCHES "^[a-z0-9-]+ \\(${VERSION}\\) unstable; urgency=medium\n")
      message(FATAL_ERROR "the changelog does not start with ${VERSION}:\n${out}")
    endif()
    file(READ "${copyright}" text)
    string(REGEX MATCHALL "No licence granted yet" said "${text}")
    string(REGEX MATCHALL "\nLicense: no-licence-granted-yet\n" paragraphs "${text}")
    list(LENGTH said n)
    list(LENGTH paragraphs p)
    if(NOT n EQUAL 1 OR NOT p EQUAL 2)
      message(FATAL_ERROR "the copyright file should say 'No licence granted yet' once, in its one licence paragraph:\n${text}")
    endif()
  endforeach()
  run(gzip -dc "${WORK}/program/usr/share/man/man1/epochlist.1.gz")
  expect_in("${out}" ".TH EPOCHLIST 1")

  expect_runs("${exe}")
  build_consumers("${WORK}/dev" "${LIBDIR}")

elseif(MODE STREQUAL "rpm")
  package(epochlist-${VERSION}-1.x86_64.rpm program)
  package(epochlist-devel-${VERSION}-1.x86_64.rpm dev)

  # Errors: none but the signature, which the release manager adds with their own key.
  # Warnings, each for a reason that the packages cannot mend:
  set(accepted
    "E: no-signature"
    "W: no-url-tag"                  # the project has no home page yet
    "W: invalid-license"             # no licence is granted yet
    "W: no-manual-page-for-binary")  # rpmlint 2.4 looks up the man page by its section, not its name
  execute_process(COMMAND rpmlint -c "${RPMLINT_CONFIG}" "${program}" "${dev}"
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCHALL "(^|\n)[^ \n]+: [EW]: [a-z0-9-]+" findings "${out}")
  if(NOT findings)
    message(FATAL_ERROR "rpmlint reported nothing, not even the missing signature:\n${out}")
  endif()
  foreach(f IN LISTS findings)
    string(REGEX MATCH "[EW]: [a-z0-9-]+$" f "${f}")
    if(NOT f IN_LIST accepted)
      message(FATAL_ERROR "rpmlint: ${f}\n${out}")
    endif()
  endforeach()

  set(expected_program /usr/bin/epochlist /usr/share/man/man1/epochlist.1.gz
    /usr/share/doc/epochlist /usr/share/doc/epochlist/README.md /usr/share/doc/epochlist/CHANGELOG.md
    /usr/share/licenses/epochlist /usr/share/licenses/epochlist/copyright)
  set(cmake /usr/lib64/cmake/epochlist)
  set(expected_dev /usr/include/epochlist /usr/include/epochlist/st_time.h
    /usr/include/epochlist/epochlist_time.f90 /usr/lib64/libepochlist_time.a
    /usr/lib64/pkgconfig/epochlist-time.pc ${cmake} ${cmake}/epochlistConfig.cmake
    ${cmake}/epochlistConfigVersion.cmake ${cmake}/epochlistTargets.cmake
    ${cmake}/epochlistTargets-release.cmake
    /usr/share/doc/epochlist-devel /usr/share/doc/epochlist-devel/README.md
    /usr/share/doc/epochlist-devel/CHANGELOG.md
    /usr/share/licenses/epochlist-devel /usr/share/licenses/epochlist-devel/copyright)
  foreach(which program dev)
    run(rpm -qlp "${${which}}")
    string(STRIP "${out}" out)
    string(REPLACE "\n" ";" files "${out}")
    expect_same_list("files of ${${which}}" "${files}" "${expected_${which}}")
    run(rpm -qp --qf "%{VERSION}-%{RELEASE} %{LICENSE}\n" "${${which}}")
    expect_in("${out}" "${VERSION}-1 LicenseRef-no-licence-granted-yet")
    run(rpm -qp --changelog "${${which}}")
    if(NOT out MATCHES "^\\* [A-Z][a-z][a-z] [A-Z][a-z][a-z] [0-9]+ [0-9]+ [^\n]+ - ${VERSION}-1\n")
      message(FATAL_ERROR "the changelog does not start with ${VERSION}-1:\n${out}")
    endif()
  endforeach()
  run(rpm -qp --requires "${program}")
  expect_in("${out}" "libc.so.6(GLIBC_")
  foreach(which program dev)
    file(MAKE_DIRECTORY "${WORK}/${which}")
    run(sh -c "rpm2archive - < '${${which}}' | tar -xzf - -C '${WORK}/${which}'")
  endforeach()
  expect_stripped_elf("${WORK}/program/usr/bin/epochlist")
  expect_runs("${WORK}/program/usr/bin/epochlist")
  build_consumers("${WORK}/dev" lib64)

elseif(MODE STREQUAL "tarball")
  set(dir epochlist-${VERSION}-linux-x86_64)
  package(${dir}.tar.gz tarball)
  run(tar -tzf "${tarball}")
  string(STRIP "${out}" out)
  string(REPLACE "\n" ";" entries "${out}")
  expect_same_list("entries of ${tarball}" "${entries}"
    "${dir}/;${dir}/epochlist;${dir}/README.md;${dir}/epochlist.1")
  run(tar -xzf "${tarball}" -C "${WORK}")
  set(exe "${WORK}/${dir}/epochlist")
  expect_stripped_elf("${exe}")
  run(file -b "${exe}")
  expect_in("${out}" "statically linked")

  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT uid STREQUAL "0")
    message(STATUS "skipped: running the program in an empty chroot needs root")
    return()
  endif()
  # A root directory that holds nothing but the program: no C library, no loader, no /dev.
  set(root "${WORK}/root")
  file(MAKE_DIRECTORY "${root}")
  file(COPY_FILE "${exe}" "${root}/epochlist")
  execute_process(COMMAND chroot "${root}" /epochlist 20101023 20101024 3600 43200 /epochs.txt
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "in an empty chroot the program returned ${rc}:\n${out}${err}")
  endif()
  expect_in("${out}" "List created.\n")
  file(READ "${root}/epochs.txt" list)
  if(NOT list STREQUAL "20101023,522000\n20101023,565200\n20101024,3600\n20101024,46800\n")
    message(FATAL_ERROR "in an empty chroot the program wrote:\n${list}")
  endif()

elseif(MODE STREQUAL "zip")
  package(epochlist-${VERSION}-win64.zip zip)
  run(${CMAKE_COMMAND} -E tar tf "${zip}")
  string(STRIP "${out}" out)
  string(REPLACE "\n" ";" entries "${out}")
  expect_same_list("entries of ${zip}" "${entries}" "epochlist.exe;README.md;epochlist.txt;CHANGELOG.md")
  run(${CMAKE_COMMAND} -E chdir "${WORK}" ${CMAKE_COMMAND} -E tar xf "${zip}")
  run(file -b "${WORK}/epochlist.exe")
  if(NOT out MATCHES "^PE32\\+ executable" OR NOT out MATCHES "stripped")
    message(FATAL_ERROR "not a stripped 64-bit Windows program: ${out}")
  endif()
  foreach(doc README.md CHANGELOG.md)
    file(SHA256 "${WORK}/${doc}" got)
    file(SHA256 "${SOURCE_DIR}/${doc}" want)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "${doc} in the zip is not the repository's")
    endif()
  endforeach()
  # Plain text: the man page's sections, without the overstrikes and escapes of a terminal.
  file(READ "${WORK}/epochlist.txt" text)
  expect_in("${text}" "EPOCHLIST(1)")
  expect_in("${text}" "\nEXIT STATUS\n")
  string(ASCII 8 backspace)
  string(ASCII 27 escape)
  if(text MATCHES "[${backspace}${escape}]")
    message(FATAL_ERROR "epochlist.txt holds terminal control characters")
  endif()
  expect_runs("${WORK}/epochlist.exe")

elseif(MODE STREQUAL "sums")
  package(SHA256SUMS sums)
  file(GLOB present RELATIVE "${PACKAGES}" "${PACKAGES}/*")
  list(REMOVE_ITEM present SHA256SUMS)
  file(STRINGS "${sums}" lines)
  set(listed "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([0-9a-f]+)  ([^/]+)$")
      message(FATAL_ERROR "not a line of sha256sum: '${line}'")
    endif()
    list(APPEND listed "${CMAKE_MATCH_2}")
  endforeach()
  expect_same_list("packages in SHA256SUMS" "${listed}" "${present}")
  # As a user checks them.
  run(${CMAKE_COMMAND} -E chdir "${PACKAGES}" sha256sum --check --strict SHA256SUMS)

elseif(MODE STREQUAL "again")
  # Later (a date taken from the clock would differ), under a umask that leaves group and
  # others nothing, in another time zone and locale.
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2)
  run(${CMAKE_COMMAND} -E env TZ=Pacific/Kiritimati LC_ALL=C
      sh -c "umask 077 && exec \"$0\" \"$@\"" ${CMAKE_COMMAND} -DSETTINGS=${SETTINGS}
      "-DOUT_DIR=${WORK}/packages" "-DWORK_DIR=${WORK}/stage"
      -P "${SOURCE_DIR}/packaging/make_packages.cmake")
  file(GLOB first RELATIVE "${PACKAGES}" "${PACKAGES}/*")
  file(GLOB second RELATIVE "${WORK}/packages" "${WORK}/packages/*")
  expect_same_list("packages made again" "${second}" "${first}")
  set(differ "")
  foreach(p IN LISTS first)
    file(SHA256 "${PACKAGES}/${p}" a)
    file(SHA256 "${WORK}/packages/${p}" b)
    if(NOT a STREQUAL b)
      list(APPEND differ "${p}")
    endif()
  endforeach()
  if(differ)
    message(FATAL_ERROR "made again, these differ (diffoscope shows how): ${differ}\n"
      "first in ${PACKAGES}, again in ${WORK}/packages")
  endif()

else()
  message(FATAL_ERROR "MODE must be deb, rpm, tarball, zip, sums or again")
endif()
file(REMOVE_RECURSE "${WORK}")
