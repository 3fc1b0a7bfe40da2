# Tests of the release packages that a release build made (packaging/make_packages.cmake), run
# by CTest as cmake -P. PACKAGES holds the release page's files, DIST_DIR the packages built for
# distributions:
#   MODE=source:   the source tarball holds exactly the commit's files under epochlist-<v>/;
#   MODE=deb:      the source package and both .debs are lintian-clean (pedantic, with the
#                  informational tags), hold exactly their own files, and the program is stripped,
#                  hardened and linked to the system's libraries, the C++ runtime among them;
#   MODE=portable: the portable .debs and RPMs depend on nothing (no C library version either),
#                  and their program is static;
#   MODE=rpm:      the .src.rpm and the RPMs pass rpmlint (RPMLINT_CONFIG), hold their own files
#                  for /usr/lib64, and the -devel package provides what packagers look for;
#   (deb, rpm: the unpacked program runs, and C and C++ callers build against the unpacked
#   development files);
#   MODE=metadata: no placeholder is left in what the packages say of themselves;
#   MODE=stale:    packages made from a changelog that does not name the project's version are
#                  refused, whichever of the three it is, and so are those from an RPM spec whose
#                  newest %changelog entry is older than its Version (needs only SOURCE_DIR);
#   MODE=tarball:  the static tarball holds a static, stripped program that runs in an empty
#                  chroot (needs root; skipped otherwise);
#   MODE=zip:      the Windows zip holds exactly the stripped program, README.md, the man page as
#                  plain text and CHANGELOG.md, the program's header carries no link time, and
#                  the program runs (under EMULATOR);
#   MODE=sums:     the release page (PACKAGES) holds exactly the release's files for PLATFORM
#                  (linux or windows), and SHA256SUMS lists each with its right checksum;
#   MODE=again:    making the zip again, later, under another umask, time zone and locale, gives
#                  the same bytes (SETTINGS is the build's packaging settings).
# SOURCE_DIR, VERSION and LIBDIR (the Debian library directory) describe the build; CC and
# PKG_CONFIG build the C program in CONSUMER/c, and CMake the C++ project in CONSUMER/cxx,
# against an unpacked development package; WORK is the test's own scratch directory.
cmake_minimum_required(VERSION 3.18...3.25)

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

# The one file under that name in dir.
function(package_in dir name out)
  if(NOT EXISTS "${dir}/${name}")
    file(GLOB present RELATIVE "${dir}" "${dir}/*")
    message(FATAL_ERROR "no ${name} in ${dir}, which holds: ${present}")
  endif()
  set(${out} "${dir}/${name}" PARENT_SCOPE)
endfunction()
function(package name out)
  package_in("${PACKAGES}" ${name} path)
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(expect_stripped_elf path)
  run(file -b "${path}")
  if(NOT out MATCHES "ELF 64-bit" OR NOT out MATCHES ", stripped")
    message(FATAL_ERROR "not a stripped ELF program: ${path}: ${out}")
  endif()
endfunction()

# Linked statically: no interpreter, no library to load.
function(expect_static_elf path)
  run(readelf -W -l -d "${path}")
  if(out MATCHES "INTERP" OR out MATCHES "\\(NEEDED\\)")
    message(FATAL_ERROR "not a static program: ${path}:\n${out}")
  endif()
endfunction()

# The development files unpacked under root/usr work where they lie: a C program builds
# against them through their pkg-config file (its prefix moved there, as pkg-config allows),
# a C++ project through find_package.
function(build_consumers root libdir)
  if(NOT CC OR NOT PKG_CONFIG)
    message(STATUS "no C compiler or pkg-config here: the unpacked development files are not built against")
    return()
  endif()
  set(ENV{PKG_CONFIG_PATH} "${root}/usr/${libdir}/pkgconfig")
  run(sh -c "'${CC}' -std=c99 -Wall -Wextra -pedantic -Werror '${CONSUMER}/c/main.c' \
             -o '${root}/c-consumer' $('${PKG_CONFIG}' --define-variable=prefix='${root}/usr' --cflags --libs epochlist-time)")
  run("${root}/c-consumer")
  expect_in("${out}" "C consumer ok")
  # Named, not searched for: CMake here looks in lib64 only on systems that use it.
  run(${CMAKE_COMMAND} -S "${CONSUMER}/cxx" -B "${root}/cxx-consumer"
      "-Depochlist_DIR=${root}/usr/${libdir}/cmake/epochlist")
  run(${CMAKE_COMMAND} --build "${root}/cxx-consumer")
  run("${root}/cxx-consumer/consumer")
  expect_in("${out}" "C++ consumer ok")
endfunction()

# The .pc file as distributions write it.
function(expect_distribution_pc root libdir)
  file(READ "${root}/usr/${libdir}/pkgconfig/epochlist-time.pc" pc)
  foreach(line "prefix=/usr\n" "includedir=\${prefix}/include\n" "libdir=\${prefix}/${libdir}\n")
    expect_in("${pc}" "${line}")
  endforeach()
endfunction()

# The time module's manual goes with the development files.
set(manual3 usr/share/man/man3/epochlist_time.3.gz)

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/tmp")
# What the tools run here leave behind stays in the test's own directory: lintian leaves its
# mldbm-elf-* caches in the temporary directory.
set(ENV{TMPDIR} "${WORK}/tmp")

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)

if(MODE STREQUAL "source")
  package(epochlist-${VERSION}.tar.gz tarball)
  run(tar -tzf "${tarball}")
  string(REGEX MATCHALL "[^\n]*[^/\n](\n|$)" entries "${out}")
  list(TRANSFORM entries STRIP)
  run(git -C "${SOURCE_DIR}" ls-tree -r --name-only HEAD)
  string(STRIP "${out}" out)
  string(REPLACE "\n" ";" files "${out}")
  list(TRANSFORM files PREPEND "epochlist-${VERSION}/")
  expect_same_list("files of ${tarball}" "${entries}" "${files}")
  # gzip's header names no file and no time.
  file(READ "${tarball}" header LIMIT 10 HEX)
  if(NOT header MATCHES "^1f8b0800000000000")
    message(FATAL_ERROR "the tarball's gzip header holds a name or a time: ${header}")
  endif()

elseif(MODE STREQUAL "deb")
  package_in("${DIST_DIR}" epochlist_${VERSION}.dsc dsc)
  package_in("${DIST_DIR}" epochlist_${VERSION}_${arch}.changes changes)
  package_in("${DIST_DIR}" epochlist_${VERSION}_${arch}.deb program)
  package_in("${DIST_DIR}" libepochlist-time-dev_${VERSION}_${arch}.deb dev)

  # No tag at all, the pedantic and informational ones too.
  execute_process(COMMAND lintian --pedantic --display-info "${dsc}" "${changes}" "${program}" "${dev}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[A-Z]: ")
    message(FATAL_ERROR "lintian (${rc}):\n${out}${err}")
  endif()

  set(doc usr/share/doc/epochlist)
  set(devdoc usr/share/doc/libepochlist-time-dev)
  set(cmake usr/${LIBDIR}/cmake/epochlist)
  # debhelper compresses documents of more than 4 KiB.
  file(SIZE "${SOURCE_DIR}/README.md" size)
  set(readme README.md)
  if(size GREATER 4096)
    set(readme README.md.gz)
  endif()
  set(expected_program usr/bin/epochlist usr/share/man/man1/epochlist.1.gz
    ${doc}/${readme} ${doc}/changelog.gz ${doc}/copyright)
  set(expected_dev usr/include/epochlist/st_time.h usr/include/epochlist/epochlist_time.f90
    usr/${LIBDIR}/libepochlist_time.a usr/${LIBDIR}/pkgconfig/epochlist-time.pc
    ${cmake}/epochlistConfig.cmake ${cmake}/epochlistConfigVersion.cmake
    ${cmake}/epochlistTargets.cmake ${cmake}/epochlistTargets-none.cmake
    ${devdoc}/changelog.gz ${devdoc}/copyright ${manual3})
  foreach(which program dev)
    run(dpkg-deb --contents "${${which}}")
    string(REGEX MATCHALL "(^|\n)-[^\n]* \\./[^\n]*" lines "${out}")
    list(TRANSFORM lines REPLACE "^.* \\./" "")
    expect_same_list("files of ${${which}}" "${lines}" "${expected_${which}}")
    run(dpkg-deb -x "${${which}}" "${WORK}/${which}")
  endforeach()
  run(dpkg-deb -f "${program}" Multi-Arch)
  expect_in("${out}" "foreign")
  run(dpkg-deb -f "${dev}" Multi-Arch)
  expect_in("${out}" "same")

  # The system's libraries, the C++ runtime among them, at the versions whose symbols the
  # program uses.
  run(dpkg-deb -f "${program}" Depends)
  foreach(library libc6 libstdc\\+\\+6 libgcc-s1)
    if(NOT out MATCHES "(^| )${library} \\(>= [0-9][^)]*\\)")
      message(FATAL_ERROR "Depends without ${library} and its version: ${out}")
    endif()
  endforeach()

  # Stripped and hardened: full RELRO, bound at load, position independent, fortified calls.
  set(exe "${WORK}/program/usr/bin/epochlist")
  expect_stripped_elf("${exe}")
  run(readelf -W -h -l -d --dyn-syms "${exe}")
  foreach(mark "DYN \\(Position-Independent Executable file\\)" "GNU_RELRO" "FLAGS[^\n]*BIND_NOW|FLAGS_1[^\n]*NOW"
               "__[a-z]+_chk" "NEEDED[^\n]*libstdc\\+\\+")
    if(NOT out MATCHES "${mark}")
      message(FATAL_ERROR "no ${mark} in the program's headers:\n${out}")
    endif()
  endforeach()

  # The copyright file says plainly that no licence is granted, in the one paragraph a licence
  # would replace.
  foreach(which program dev)
    file(GLOB copyright "${WORK}/${which}/usr/share/doc/*/copyright")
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

  expect_distribution_pc("${WORK}/dev" ${LIBDIR})
  expect_runs("${exe}")
  build_consumers("${WORK}/dev" ${LIBDIR})

elseif(MODE STREQUAL "rpm")
  file(GLOB srpm "${DIST_DIR}/epochlist-${VERSION}-1*.src.rpm")
  file(GLOB program "${DIST_DIR}/epochlist-${VERSION}-1*.x86_64.rpm")
  file(GLOB dev "${DIST_DIR}/epochlist-devel-${VERSION}-1*.x86_64.rpm")
  foreach(which srpm program dev)
    list(LENGTH ${which} n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "not one ${which} in ${DIST_DIR}: ${${which}}")
    endif()
  endforeach()

  # Errors: none but the signature, which the release manager adds with their own key.
  # Warnings, each for a reason that the packages cannot mend:
  set(accepted
    "E: no-signature"
    "W: no-url-tag"                  # the project has no home page yet,
    "W: invalid-url"                 # nor a download place for Source0
    "W: invalid-license"             # no licence is granted yet
    "W: no-buildroot-tag"            # an obsolete tag, which Fedora's guidelines forbid
    "W: no-manual-page-for-binary")  # rpmlint 2.4 looks up the man page by its section, not its name
  execute_process(COMMAND rpmlint -c "${RPMLINT_CONFIG}" "${srpm}" "${program}" "${dev}"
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
    ${cmake}/epochlistTargets-noconfig.cmake
    /usr/share/licenses/epochlist /usr/share/licenses/epochlist/copyright)
  list(APPEND expected_dev /${manual3})
  foreach(which program dev)
    run(rpm -qlp "${${which}}")
    string(STRIP "${out}" out)
    string(REPLACE "\n" ";" files "${out}")
    # The licence under the package's name or, as Debian's rpm names it, the main package's.
    list(TRANSFORM files REPLACE "^/usr/share/licenses/epochlist-devel" "/usr/share/licenses/epochlist")
    expect_same_list("files of ${${which}}" "${files}" "${expected_${which}}")
    run(rpm -qp --qf "%{VERSION}-%{RELEASE} %{LICENSE} %{SOURCERPM}\n" "${${which}}")
    expect_in("${out}" "${VERSION}-1")
    expect_in("${out}" " LicenseRef-no-licence-granted-yet epochlist-${VERSION}-1")
  endforeach()
  run(rpm -qp --provides "${dev}")
  expect_in("${out}" "epochlist-static = ${VERSION}-1")
  expect_in("${out}" "cmake(epochlist) = ${VERSION}")
  run(rpm -qp --requires "${program}")
  expect_in("${out}" "libstdc++.so.6")
  foreach(which program dev)
    file(MAKE_DIRECTORY "${WORK}/${which}")
    run(sh -c "rpm2archive - < '${${which}}' | tar -xzf - -C '${WORK}/${which}'")
  endforeach()
  expect_stripped_elf("${WORK}/program/usr/bin/epochlist")
  expect_distribution_pc("${WORK}/dev" lib64)
  expect_runs("${WORK}/program/usr/bin/epochlist")
  build_consumers("${WORK}/dev" lib64)

elseif(MODE STREQUAL "portable")
  package(epochlist_${VERSION}_${arch}.deb deb)
  package(libepochlist-time-dev_${VERSION}_${arch}.deb deb_dev)
  file(GLOB rpm "${PACKAGES}/epochlist-${VERSION}-1*.x86_64.rpm")
  file(GLOB rpm_dev "${PACKAGES}/epochlist-devel-${VERSION}-1*.x86_64.rpm")
  foreach(which deb deb_dev)
    run(dpkg-deb -f "${${which}}" Depends Pre-Depends Recommends)
    string(STRIP "${out}" out)
    if(NOT out STREQUAL "")
      message(FATAL_ERROR "${${which}} depends on: ${out}")
    endif()
  endforeach()
  # No library, and so no version of the C library, which would keep it off older systems.
  foreach(which rpm rpm_dev)
    run(rpm -qp --requires "${${which}}")
    if(out MATCHES "GLIBC|\\.so")
      message(FATAL_ERROR "${${which}} requires:\n${out}")
    endif()
  endforeach()
  # lintian: the tags of a static program, and none else. A static-pie program has no
  # interpreter, which lintian takes for a shared library.
  execute_process(COMMAND lintian --pedantic --display-info "${deb}" "${deb_dev}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "(^|\n)[A-Z]: [^\n]*" tags "${out}")
  list(FILTER tags EXCLUDE REGEX "^\n?[IW]: epochlist: (shared-library-lacks-prerequisites|statically-linked-binary) \\[usr/bin/epochlist\\]$")
  if(NOT rc EQUAL 0 OR tags)
    message(FATAL_ERROR "lintian (${rc}):\n${out}${err}")
  endif()
  run(dpkg-deb -x "${deb}" "${WORK}/deb")
  file(MAKE_DIRECTORY "${WORK}/rpm")
  run(sh -c "rpm2archive - < '${rpm}' | tar -xzf - -C '${WORK}/rpm'")
  foreach(exe "${WORK}/deb/usr/bin/epochlist" "${WORK}/rpm/usr/bin/epochlist")
    expect_stripped_elf("${exe}")
    expect_static_elf("${exe}")
    expect_runs("${exe}")
  endforeach()

elseif(MODE STREQUAL "metadata")
  # What dpkg and rpm show of every package, their documents and the development files: no
  # @NAME@ of configure_file and no ${NAME} of CMake or of dpkg's substitutions left.
  file(GLOB debs "${PACKAGES}/*.deb" "${DIST_DIR}/*.deb")
  file(GLOB rpms "${PACKAGES}/*.rpm" "${DIST_DIR}/*.rpm")
  file(GLOB sources "${DIST_DIR}/*.dsc" "${DIST_DIR}/*.changes")
  set(texts "")
  foreach(f IN LISTS sources)
    file(READ "${f}" text)
    string(APPEND texts "== ${f}\n${text}")
  endforeach()
  set(n 0)
  foreach(deb IN LISTS debs)
    math(EXPR n "${n} + 1")
    run(dpkg-deb --info "${deb}")
    string(APPEND texts "== ${deb}\n${out}")
    run(dpkg-deb -x "${deb}" "${WORK}/${n}")
  endforeach()
  foreach(rpm IN LISTS rpms)
    math(EXPR n "${n} + 1")
    run(rpm -qip --changelog --provides --requires "${rpm}")
    string(APPEND texts "== ${rpm}\n${out}")
    if(NOT rpm MATCHES "\\.src\\.rpm$")
      file(MAKE_DIRECTORY "${WORK}/${n}")
      run(sh -c "rpm2archive - < '${rpm}' | tar -xzf - -C '${WORK}/${n}'")
    endif()
  endforeach()
  file(GLOB_RECURSE files "${WORK}/*/usr/share/doc/*" "${WORK}/*/usr/share/licenses/*"
    "${WORK}/*.pc" "${WORK}/*/usr/share/man/*")
  foreach(f IN LISTS files)
    if(IS_SYMLINK "${f}")
      continue()  # the debug symbols' documents are the program's
    elseif(f MATCHES "\\.gz$")
      run(gzip -dc "${f}")
      set(text "${out}")
    else()
      file(READ "${f}" text)
    endif()
    string(APPEND texts "== ${f}\n${text}")
  endforeach()
  if(NOT texts MATCHES "Package: epochlist\n" OR NOT texts MATCHES "Name *: epochlist-devel")
    message(FATAL_ERROR "the packages were not read:\n${texts}")
  endif()
  # CMake's own files use its variables: only configure_file's are looked for there.
  file(GLOB_RECURSE files "${WORK}/*.cmake")
  set(cmake_texts "")
  foreach(f IN LISTS files)
    file(READ "${f}" text)
    string(APPEND cmake_texts "== ${f}\n${text}")
  endforeach()
  string(REGEX MATCHALL "@[A-Za-z_]+@|\\$\\{[A-Z][A-Za-z0-9_]*\\}|\\$\\{[a-z]+:[A-Za-z-]+\\}" left "${texts}")
  # (configure_package_config_file names what it expanded in a comment)
  string(REPLACE "Expanded from @PACKAGE_INIT@" "" cmake_texts "${cmake_texts}")
  string(REGEX MATCHALL "@[A-Za-z_]+@" cmake_left "${cmake_texts}")
  list(APPEND left ${cmake_left})
  if(left)
    list(REMOVE_DUPLICATES left)
    message(FATAL_ERROR "placeholders left in the packages: ${left}")
  endif()

elseif(MODE STREQUAL "stale")
  # The three changelogs of a copy of the sources, each in turn left at the version before; and
  # the RPM spec whose Version moved on while its newest %changelog entry stayed behind.
  foreach(stale CHANGELOG.md debian/changelog rpm/epochlist.spec rpm-entry)
    set(src "${WORK}/src")
    file(REMOVE_RECURSE "${src}")
    foreach(f CHANGELOG.md debian/changelog rpm/epochlist.spec)
      file(READ "${SOURCE_DIR}/${f}" text)
      if(stale STREQUAL "rpm-entry" AND f STREQUAL "rpm/epochlist.spec")
        string(REGEX REPLACE "\nVersion:( +)[^\n]*\n" "\nVersion:\\199.0.0\n" text "${text}")
      elseif(NOT f STREQUAL stale)
        string(REPLACE "${VERSION}" "99.0.0" text "${text}")
      endif()
      file(WRITE "${src}/${f}" "${text}")
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -DCHECK_ONLY=ON -DSOURCE_DIR=${src} -DVERSION=99.0.0
        -DPLATFORM=linux -P "${SOURCE_DIR}/packaging/make_packages.cmake"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(REPLACE "rpm-entry" "rpm/epochlist.spec" refused "${stale}")
    if(rc EQUAL 0 OR NOT out MATCHES "refused: ${refused}")
      message(FATAL_ERROR "packages from a stale ${stale} were not refused (${rc}):\n${out}")
    endif()
  endforeach()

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
  expect_static_elf("${exe}")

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
  # The time in the program's COFF header, the 4 bytes 8 after the "PE\0\0" that the DOS
  # header's e_lfanew (at 0x3c) points to, is none (the linker's) or the commit's (strip's,
  # which takes SOURCE_DATE_EPOCH): not the time of the build.
  file(READ "${WORK}/epochlist.exe" lfanew OFFSET 60 LIMIT 4 HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" lfanew "${lfanew}")
  math(EXPR at "0x${lfanew}")
  file(READ "${WORK}/epochlist.exe" coff OFFSET ${at} LIMIT 12 HEX)
  string(REGEX REPLACE "^50450000........(..)(..)(..)(..)$" "\\4\\3\\2\\1" stamp "${coff}")
  math(EXPR stamp "0x${stamp}")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(sde "$ENV{SOURCE_DATE_EPOCH}")
  else()
    run(git -C "${SOURCE_DIR}" log -1 --format=%ct)
    string(STRIP "${out}" sde)
  endif()
  if(NOT coff MATCHES "^50450000" OR NOT (stamp EQUAL 0 OR stamp EQUAL sde))
    message(FATAL_ERROR "the program's COFF header (PE signature, machine, sections, time) is ${coff}: "
      "its time ${stamp} is neither none nor the commit's, ${sde}")
  endif()
  expect_runs("${WORK}/epochlist.exe")

elseif(MODE STREQUAL "sums")
  package(SHA256SUMS sums)
  file(GLOB present RELATIVE "${PACKAGES}" "${PACKAGES}/*")
  # The page holds the release's files and nothing else: whatever lies there (a debugging-symbols
  # package, a log) is offered to every user. An RPM's release may carry the build system's
  # distribution tag (1.el8).
  if(PLATFORM STREQUAL "windows")
    set(release_files epochlist-${VERSION}-win64.zip SHA256SUMS)
  else()
    execute_process(COMMAND uname -m OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(release_files epochlist-${VERSION}.tar.gz epochlist-${VERSION}-linux-${machine}.tar.gz
      epochlist_${VERSION}_${arch}.deb libepochlist-time-dev_${VERSION}_${arch}.deb
      epochlist-${VERSION}-1.x86_64.rpm epochlist-devel-${VERSION}-1.x86_64.rpm SHA256SUMS)
  endif()
  string(REPLACE "." "\\." version_pattern "${VERSION}")
  set(page ${present})
  list(TRANSFORM page REPLACE "^(epochlist(-devel)?-${version_pattern}-1)\\.[^.]+(\\.x86_64\\.rpm)$" "\\1\\3")
  expect_same_list("files of the release page ${PACKAGES}" "${page}" "${release_files}")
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
      "-DOUT_DIR=${WORK}/packages" "-DWORK_DIR=${WORK}/stage" "-DDIST_DIR=${WORK}/distribution"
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
  message(FATAL_ERROR "MODE must be source, deb, rpm, portable, metadata, stale, tarball, zip, sums or again")
endif()
file(REMOVE_RECURSE "${WORK}")
