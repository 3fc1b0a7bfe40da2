# Makes the release packages of a built tree, run as cmake -P by the target "packages":
#   PLATFORM=linux:   epochlist_<v>_<arch>.deb and libepochlist-time-dev_<v>_<arch>.deb,
#                     epochlist-<v>-1.x86_64.rpm and epochlist-devel-<v>-1.x86_64.rpm,
#                     epochlist-<v>-linux-x86_64.tar.gz (the static program, README, man page);
#   PLATFORM=windows: epochlist-<v>-win64.zip (epochlist.exe, README.md, epochlist.txt,
#                     CHANGELOG.md);
# and a SHA256SUMS of them, all in OUT_DIR. Staging happens in WORK_DIR.
#
# Given: OUT_DIR, WORK_DIR and SETTINGS, a file of the build tree (cmake/packaging.cmake) that
# sets SOURCE_DIR, BUILD_DIR, VERSION, PLATFORM, STRIP, MAINTAINER (may be empty), and for linux
# STATIC_EXE and RPM_CONFIGURE (the cache arguments of the tree built again for the RPM's
# /usr/lib64, items separated by '|'), for windows GROFF.
#
# Reproducible: every date is SOURCE_DATE_EPOCH (from the environment, else the last commit),
# files are normalised to 0644/0755 and that date before they are archived, archive members
# are sorted, owned by root and carry no host names.

cmake_minimum_required(VERSION 3.25)
include("${SETTINGS}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# ---- The date of every file and entry.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SDE "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
    RESULT_VARIABLE rc OUTPUT_VARIABLE SDE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0 OR SDE STREQUAL "")
    message(FATAL_ERROR "No date for the packages: set SOURCE_DATE_EPOCH, or build from a git clone")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${SDE}")
endif()
string(TIMESTAMP sde_date "%Y-%m-%d" UTC)  # of SOURCE_DATE_EPOCH
string(TIMESTAMP sde_time "%H:%M:%S" UTC)
# Archivers and compressors below read the time zone and the locale.
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C.UTF-8)

# ---- Who makes the packages.
if(MAINTAINER STREQUAL "")
  set(MAINTAINER "$ENV{EPOCHLIST_MAINTAINER}")
endif()
if(MAINTAINER STREQUAL "")
  # .invalid never resolves: plainly not an address to write to.
  set(MAINTAINER "epochlist developers <maintainer-not-set@epochlist.invalid>")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/metadata.cmake)

# ---- CHANGELOG.md: "## <version> - <yyyy-mm-dd>" headings, "- " items, indented continuations.
# Semicolons would split CMake lists; they travel as <sc> until written out.
file(READ "${SOURCE_DIR}/CHANGELOG.md" text)
string(REPLACE ";" "<sc>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(releases "")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][0-9.]*) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    set(current "${CMAKE_MATCH_1}")
    list(APPEND releases "${current}")
    set(date_${current} "${CMAKE_MATCH_2};${CMAKE_MATCH_3};${CMAKE_MATCH_4}")
    set(items_${current} "")
    set(item "")
  elseif(current AND line MATCHES "^- (.*)$")
    list(APPEND items_${current} "${CMAKE_MATCH_1}")
  elseif(current AND line MATCHES "^  +(.*)$")
    list(POP_BACK items_${current} item)
    list(APPEND items_${current} "${item} ${CMAKE_MATCH_1}")
  endif()
endforeach()
list(GET releases 0 newest)
if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest release is ${newest}, the project's version ${VERSION}")
endif()

# Weekday and month names of y-m-d (proleptic Gregorian), for the changelog trailers.
function(date_names y m d out_weekday out_month)
  math(EXPR m "1${m} - 100")  # no leading zero
  math(EXPR d "1${d} - 100")
  set(yy ${y})
  if(m LESS_EQUAL 2)
    math(EXPR yy "${y} - 1")
  endif()
  math(EXPR era "${yy} / 400")
  math(EXPR yoe "${yy} - ${era} * 400")
  math(EXPR mp "(${m} + 9) % 12")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")  # since 1970-01-01, a Thursday
  math(EXPR wd "(${days} + 4) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${wd} weekday)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  math(EXPR mi "${m} - 1")
  list(GET months ${mi} month)
  set(${out_weekday} ${weekday} PARENT_SCOPE)
  set(${out_month} ${month} PARENT_SCOPE)
endfunction()

# Words of text in lines of at most width columns; the first starts with first, the rest with
# next.
function(wrap text width first next out)
  string(REPLACE " " ";" words "${text}")
  set(result "")
  set(line "${first}")
  set(fresh TRUE)
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" len)
    if(fresh)
      string(APPEND line "${word}")
      set(fresh FALSE)
    elseif(len GREATER width)
      string(APPEND result "${line}\n")
      set(line "${next}${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND result "${line}\n")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(write_debian_changelog package path)
  set(text "")
  foreach(v IN LISTS releases)
    list(GET date_${v} 0 y)
    list(GET date_${v} 1 m)
    list(GET date_${v} 2 d)
    date_names(${y} ${m} ${d} weekday month)
    string(APPEND text "${package} (${v}) unstable; urgency=medium\n\n")
    foreach(item IN LISTS items_${v})
      wrap("${item}" 78 "  * " "    " lines)
      string(APPEND text "${lines}")
    endforeach()
    # The newest release, made on the day of the last commit, is dated at that commit's time:
    # it is later than an earlier release of the same day.
    set(time "00:00:00")
    if(v STREQUAL newest AND sde_date STREQUAL "${y}-${m}-${d}")
      set(time "${sde_time}")
    endif()
    string(APPEND text "\n -- ${MAINTAINER}  ${weekday}, ${d} ${month} ${y} ${time} +0000\n\n")
  endforeach()
  string(REPLACE "<sc>" ";" text "${text}")
  string(STRIP "${text}" text)
  file(WRITE "${path}" "${text}\n")
endfunction()

function(rpm_changelog out)
  set(text "")
  foreach(v IN LISTS releases)
    list(GET date_${v} 0 y)
    list(GET date_${v} 1 m)
    list(GET date_${v} 2 d)
    date_names(${y} ${m} ${d} weekday month)
    string(APPEND text "* ${weekday} ${month} ${d} ${y} ${MAINTAINER} - ${v}-1\n")
    foreach(item IN LISTS items_${v})
      # A % would start a macro.
      string(REPLACE "%" "%%" item "${item}")
      wrap("${item}" 78 "- " "  " lines)
      string(APPEND text "${lines}")
    endforeach()
    string(APPEND text "\n")
  endforeach()
  string(REPLACE "<sc>" ";" text "${text}")
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---- Staging helpers.

# Strips what a package ships: programs whole, and static libraries of their debugging data
# unless KEEP_ARCHIVE_DEBUG is given (the RPM convention).
function(strip_tree root)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/*")
  foreach(f IN LISTS files)
    if(f MATCHES "\\.a$" AND "KEEP_ARCHIVE_DEBUG" IN_LIST ARGN)
      continue()
    elseif(f MATCHES "\\.a$")
      run(${STRIP} --strip-debug --remove-section=.comment --remove-section=.note
          --enable-deterministic-archives "${f}")
    elseif(f MATCHES "/bin/[^/]*$" OR f MATCHES "\\.exe$")
      run(${STRIP} --remove-section=.comment --remove-section=.note "${f}")
    endif()
  endforeach()
endfunction()

function(gzip_man_pages root)
  file(GLOB_RECURSE pages LIST_DIRECTORIES false "${root}/*/share/man/*")
  foreach(p IN LISTS pages)
    if(NOT p MATCHES "\\.gz$")
      run(gzip -9n "${p}")
    endif()
  endforeach()
endfunction()

# Modes 0755 for directories and programs, 0644 for the rest; every date SDE.
function(normalise root)
  run(chmod -R u=rwX,go=rX "${root}")
  file(GLOB_RECURSE all LIST_DIRECTORIES true "${root}/*")
  run(touch -h -d "@${SDE}" "${root}" ${all})
endfunction()

# Files under root, relative to it, sorted.
function(relative_files root out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

function(install_component build component destdir)
  file(REMOVE_RECURSE "${destdir}")
  run(${CMAKE_COMMAND} -E env "DESTDIR=${destdir}"
      ${CMAKE_COMMAND} --install "${build}" --component ${component})
  if(NOT EXISTS "${destdir}/usr")
    message(FATAL_ERROR "the ${component} component installs nothing under /usr")
  endif()
endfunction()

function(write_sums)
  file(GLOB packages LIST_DIRECTORIES false RELATIVE "${OUT_DIR}" "${OUT_DIR}/*")
  list(REMOVE_ITEM packages SHA256SUMS)
  list(SORT packages)
  set(text "")
  foreach(p IN LISTS packages)
    file(SHA256 "${OUT_DIR}/${p}" sum)
    string(APPEND text "${sum}  ${p}\n")
  endforeach()
  file(WRITE "${OUT_DIR}/SHA256SUMS" "${text}")
endfunction()

file(REMOVE_RECURSE "${OUT_DIR}" "${WORK_DIR}")
file(MAKE_DIRECTORY "${OUT_DIR}" "${WORK_DIR}")

# ---- Windows: the zip.
if(PLATFORM STREQUAL "windows")
  set(stage "${WORK_DIR}/zip")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --component runtime --prefix "${WORK_DIR}/install")
  file(MAKE_DIRECTORY "${stage}")
  file(COPY_FILE "${WORK_DIR}/install/bin/epochlist.exe" "${stage}/epochlist.exe")
  strip_tree("${stage}")
  file(COPY_FILE "${SOURCE_DIR}/README.md" "${stage}/README.md")
  file(COPY_FILE "${SOURCE_DIR}/CHANGELOG.md" "${stage}/CHANGELOG.md")
  # The man page as plain text: no bold, underline or overstrike.
  run(${GROFF} -man -Tascii -P-cbou "${WORK_DIR}/install/share/man/man1/epochlist.1")
  file(WRITE "${stage}/epochlist.txt" "${out}")
  normalise("${stage}")
  set(zip "${OUT_DIR}/epochlist-${VERSION}-win64.zip")
  # Entries in this order, with no directory, owner or extra time fields.
  run(${CMAKE_COMMAND} -E chdir "${stage}" zip -X -9 -q "${zip}"
      CHANGELOG.md README.md epochlist.exe epochlist.txt)
  write_sums()
  return()
endif()

# ---- Debian.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)

# Debian's control-file form of a description: the summary, then the text indented by one
# space, an empty line written as " .".
function(deb_description summary text out)
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${out} "${summary}\n ${text}" PARENT_SCOPE)
endfunction()

function(deb_package name component section summary description)
  set(root "${WORK_DIR}/deb/${name}")
  install_component("${BUILD_DIR}" ${component} "${root}")
  strip_tree("${root}")
  gzip_man_pages("${root}")
  set(doc "${root}/usr/share/doc/${name}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/copyright.in" "${doc}/copyright" @ONLY)
  write_debian_changelog(${name} "${doc}/changelog")
  run(gzip -9n "${doc}/changelog")
  if(component STREQUAL "runtime")
    file(COPY_FILE "${SOURCE_DIR}/README.md" "${doc}/README.md")
  endif()
  normalise("${root}")

  # Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up, and one per directory.
  relative_files("${root}" files)
  set(kib 0)
  set(md5sums "")
  foreach(f IN LISTS files)
    file(SIZE "${root}/${f}" size)
    math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    file(MD5 "${root}/${f}" md5)
    string(APPEND md5sums "${md5}  ${f}\n")
  endforeach()
  file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${root}/*")
  foreach(d IN LISTS dirs)
    if(IS_DIRECTORY "${d}")
      math(EXPR kib "${kib} + 1")
    endif()
  endforeach()

  set(depends "")
  if(component STREQUAL "runtime")
    # dpkg-shlibdeps wants a debian/control beside it; the libraries the program needs, at the
    # versions whose symbols it uses.
    set(shlibs "${WORK_DIR}/shlibs")
    file(WRITE "${shlibs}/debian/control" "Source: epochlist\n\nPackage: epochlist\nArchitecture: any\n")
    run(${CMAKE_COMMAND} -E chdir "${shlibs}" dpkg-shlibdeps -O -e "${root}/usr/bin/epochlist")
    string(REGEX MATCH "shlibs:Depends=([^\n]*)" _ "${out}")
    set(depends "Depends: ${CMAKE_MATCH_1}\n")
    if(CMAKE_MATCH_1 STREQUAL "")
      message(FATAL_ERROR "dpkg-shlibdeps gave no Depends:\n${out}")
    endif()
  endif()

  deb_description("${summary}" "${description}" desc)
  file(MAKE_DIRECTORY "${root}/DEBIAN")
  file(WRITE "${root}/DEBIAN/control"
    "Package: ${name}\n"
    "Version: ${VERSION}\n"
    "Architecture: ${deb_arch}\n"
    "Maintainer: ${MAINTAINER}\n"
    "Installed-Size: ${kib}\n"
    "${depends}"
    "Section: ${section}\n"
    "Priority: optional\n"
    "Description: ${desc}\n")
  file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")
  normalise("${root}")
  run(dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "${root}"
      "${OUT_DIR}/${name}_${VERSION}_${deb_arch}.deb")
endfunction()

deb_package(epochlist runtime science "${PROGRAM_SUMMARY}" "${PROGRAM_DESCRIPTION}")
deb_package(libepochlist-time-dev development libdevel "${DEVELOPMENT_SUMMARY}" "${DEVELOPMENT_DESCRIPTION}")

# ---- RPM: the same two packages, from a tree configured for /usr/lib64, where static libraries
# keep their debugging data (the program is stripped all the same).
set(rpm_build "${BUILD_DIR}/rpm-build")
string(REPLACE "|" ";" RPM_CONFIGURE "${RPM_CONFIGURE}")
list(TRANSFORM RPM_CONFIGURE REPLACE "^(-DCMAKE_[A-Za-z]+_FLAGS=.*)$" "\\1 -g")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${rpm_build}" ${RPM_CONFIGURE}
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib64 -DBUILD_TESTING=OFF
    -DEPOCHLIST_RELEASE=OFF)
run(${CMAKE_COMMAND} --build "${rpm_build}")

set(rpm_stage "${WORK_DIR}/rpm/root")
set(rpm_lists "")
foreach(component runtime development)
  if(component STREQUAL "runtime")
    set(name epochlist)
  else()
    set(name epochlist-devel)
  endif()
  set(root "${WORK_DIR}/rpm/${component}")
  install_component("${rpm_build}" ${component} "${root}")
  strip_tree("${root}" KEEP_ARCHIVE_DEBUG)
  gzip_man_pages("${root}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/copyright.in" "${root}/usr/share/licenses/${name}/copyright" @ONLY)
  file(MAKE_DIRECTORY "${root}/usr/share/doc/${name}")
  file(COPY_FILE "${SOURCE_DIR}/README.md" "${root}/usr/share/doc/${name}/README.md")
  file(COPY_FILE "${SOURCE_DIR}/CHANGELOG.md" "${root}/usr/share/doc/${name}/CHANGELOG.md")
  normalise("${root}")
  # The package owns its files and the directories of its own (those named after it and
  # below them), not the system's.
  relative_files("${root}" files)
  set(list "")
  set(owned "")
  foreach(f IN LISTS files)
    get_filename_component(d "${f}" DIRECTORY)
    while(d MATCHES "epochlist")
      if(NOT d IN_LIST owned)
        list(APPEND owned "${d}")
      endif()
      get_filename_component(d "${d}" DIRECTORY)
    endwhile()
    if(f MATCHES "^usr/share/licenses/")
      string(APPEND list "%license /${f}\n")
    elseif(f MATCHES "^usr/share/doc/")
      string(APPEND list "%doc /${f}\n")
    else()
      string(APPEND list "/${f}\n")
    endif()
  endforeach()
  list(SORT owned)
  foreach(d IN LISTS owned)
    string(APPEND list "%dir /${d}\n")
  endforeach()
  file(WRITE "${WORK_DIR}/rpm/${component}.files" "${list}")
  file(COPY "${root}/" DESTINATION "${rpm_stage}")
endforeach()

set(STAGE "${rpm_stage}")
set(RUNTIME_LIST "${WORK_DIR}/rpm/runtime.files")
set(DEVELOPMENT_LIST "${WORK_DIR}/rpm/development.files")
rpm_changelog(RPM_CHANGELOG)
configure_file("${CMAKE_CURRENT_LIST_DIR}/epochlist.spec.in" "${WORK_DIR}/rpm/epochlist.spec" @ONLY)
run(rpmbuild -bb --quiet --target x86_64
    --define "_topdir ${WORK_DIR}/rpm/top"
    --define "_rpmdir ${OUT_DIR}"
    --define "_rpmfilename %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm"
    --define "_buildhost reproducible"
    --define "use_source_date_epoch_as_buildtime 1"
    --define "clamp_mtime_to_source_date_epoch 1"
    --define "_build_id_links none"
    --define "debug_package %{nil}"
    --define "__os_install_post %{nil}"
    "${WORK_DIR}/rpm/epochlist.spec")

# ---- The portable tarball: a static program for any x86-64 Linux.
set(dir "epochlist-${VERSION}-linux-x86_64")
set(stage "${WORK_DIR}/tar/${dir}")
file(MAKE_DIRECTORY "${stage}")
file(COPY_FILE "${STATIC_EXE}" "${stage}/epochlist")
run(${STRIP} --remove-section=.comment --remove-section=.note "${stage}/epochlist")
file(COPY_FILE "${SOURCE_DIR}/README.md" "${stage}/README.md")
file(COPY_FILE "${WORK_DIR}/deb/epochlist/usr/share/man/man1/epochlist.1.gz" "${stage}/epochlist.1.gz")
run(gzip -d "${stage}/epochlist.1.gz")
normalise("${WORK_DIR}/tar")
execute_process(
  COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@${SDE} --format=gnu
          -C "${WORK_DIR}/tar" -cf - "${dir}"
  COMMAND gzip -9n
  OUTPUT_FILE "${OUT_DIR}/${dir}.tar.gz" RESULTS_VARIABLE rcs)
if(NOT rcs STREQUAL "0;0")
  message(FATAL_ERROR "tar | gzip failed: ${rcs}")
endif()

write_sums()
