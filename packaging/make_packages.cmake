# Makes the release packages, run as cmake -P by the target "packages":
#   PLATFORM=linux:   the source tarball epochlist-<v>.tar.gz of the commit (git archive), and
#                     from it, as distributions build: with debian/ the source package and the
#                     .debs epochlist and libepochlist-time-dev, with rpm/epochlist.spec the
#                     .src.rpm and the RPMs epochlist and epochlist-devel, each twice: linking
#                     the system's libraries (in DIST_DIR, for distributions) and linked
#                     statically (the build profile pkg.epochlist.portable, rpmbuild --with
#                     portable), for the release page; and the static tarball
#                     epochlist-<v>-linux-<arch>.tar.gz of the portable program;
#   PLATFORM=windows: epochlist-<v>-win64.zip (epochlist.exe, README.md, epochlist.txt,
#                     CHANGELOG.md) from the built tree;
# with a SHA256SUMS of the release page's files, all in OUT_DIR. Builds happen in WORK_DIR.
#
# Given: OUT_DIR, WORK_DIR and SETTINGS, a file of the build tree (cmake/packaging.cmake) that
# sets SOURCE_DIR, BUILD_DIR, VERSION, PLATFORM, STRIP, and for windows GROFF. DIST_DIR
# defaults to BUILD_DIR/distribution.
#
# Reproducible: every date is SOURCE_DATE_EPOCH (from the environment, else the last commit);
# dpkg and rpm are told to use it, archive members are sorted, owned by root and carry no host
# names.

cmake_minimum_required(VERSION 3.18...3.25)
# CHECK_ONLY=ON with SOURCE_DIR, VERSION and PLATFORM given instead of SETTINGS: the changelog
# check alone.
if(SETTINGS)
  include("${SETTINGS}")
endif()
if(NOT DIST_DIR)
  set(DIST_DIR "${BUILD_DIR}/distribution")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# A command whose output goes to a log file: shown only when it fails.
function(run_logged log)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_FILE "${log}" ERROR_FILE "${log}")
  if(NOT rc EQUAL 0)
    file(READ "${log}" text)
    string(LENGTH "${text}" n)
    if(n GREATER 20000)
      math(EXPR from "${n} - 20000")
      string(SUBSTRING "${text}" ${from} -1 text)
    endif()
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n...${text}\n(all of it in ${log})")
  endif()
endfunction()

# ---- The changelogs name this version first: packages made from a stale one are refused.
file(STRINGS "${SOURCE_DIR}/CHANGELOG.md" md REGEX "^## ")
list(GET md 0 md)
if(NOT md MATCHES "^## ${VERSION} - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "refused: CHANGELOG.md's newest entry is '${md}', the project's version ${VERSION}")
endif()
if(PLATFORM STREQUAL "linux")
  file(STRINGS "${SOURCE_DIR}/debian/changelog" deb LIMIT_COUNT 1)
  if(NOT deb MATCHES "^epochlist \\(${VERSION}\\) ")
    message(FATAL_ERROR "refused: debian/changelog's newest entry is '${deb}', the project's version ${VERSION}")
  endif()
  file(STRINGS "${SOURCE_DIR}/rpm/epochlist.spec" spec REGEX "^Version:|^\\* ")
  list(GET spec 0 spec_version)
  list(GET spec 1 spec_entry)
  if(NOT spec_version MATCHES "^Version: +${VERSION}$" OR NOT spec_entry MATCHES " - ${VERSION}-[0-9]+$")
    message(FATAL_ERROR "refused: rpm/epochlist.spec has '${spec_version}', its newest entry '${spec_entry}', the project's version ${VERSION}")
  endif()
endif()

if(CHECK_ONLY)
  return()
endif()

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
# Archivers and compressors below read the time zone and the locale.
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C.UTF-8)
# The packages are compiled with the flags their build tools give (dpkg-buildflags, rpm's
# optflags: debugging data, hardening), which both take from the environment where it sets them.
foreach(flags CFLAGS CXXFLAGS CPPFLAGS LDFLAGS FFLAGS FCFLAGS)
  unset(ENV{${flags}})
endforeach()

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

# Every build starts from nothing: no configure cache of an earlier run is kept.
file(REMOVE_RECURSE "${OUT_DIR}" "${WORK_DIR}" "${DIST_DIR}")
file(MAKE_DIRECTORY "${OUT_DIR}" "${WORK_DIR}" "${DIST_DIR}")

# ---- Windows: the zip.
if(PLATFORM STREQUAL "windows")
  set(stage "${WORK_DIR}/zip")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --component runtime --prefix "${WORK_DIR}/install")
  file(MAKE_DIRECTORY "${stage}")
  file(COPY_FILE "${WORK_DIR}/install/bin/epochlist.exe" "${stage}/epochlist.exe")
  run(${STRIP} --remove-section=.comment --remove-section=.note "${stage}/epochlist.exe")
  file(COPY_FILE "${SOURCE_DIR}/README.md" "${stage}/README.md")
  file(COPY_FILE "${SOURCE_DIR}/CHANGELOG.md" "${stage}/CHANGELOG.md")
  # The man page as plain text: no bold, underline or overstrike.
  run(${GROFF} -man -Tascii -P-cbou "${WORK_DIR}/install/share/man/man1/epochlist.1")
  file(WRITE "${stage}/epochlist.txt" "${out}")
  run(chmod -R u=rwX,go=rX "${stage}")
  file(GLOB all "${stage}/*")
  run(touch -d "@${SDE}" ${all})
  set(zip "${OUT_DIR}/epochlist-${VERSION}-win64.zip")
  # Entries in this order, with no directory, owner or extra time fields.
  run(${CMAKE_COMMAND} -E chdir "${stage}" zip -X -9 -q "${zip}"
      CHANGELOG.md README.md epochlist.exe epochlist.txt)
  write_sums()
  return()
endif()

# ---- The source tarball of the commit. Uncommitted changes are in no package.
set(name epochlist-${VERSION})
set(tarball "${OUT_DIR}/${name}.tar.gz")
execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
  OUTPUT_VARIABLE changed)
if(NOT changed STREQUAL "")
  message(WARNING "The packages are made from the commit, without these uncommitted changes:\n${changed}")
endif()
execute_process(
  COMMAND git -C "${SOURCE_DIR}" archive --format=tar --prefix=${name}/ HEAD
  COMMAND gzip -9n
  OUTPUT_FILE "${tarball}" RESULTS_VARIABLE rcs)
if(NOT rcs STREQUAL "0;0")
  message(FATAL_ERROR "git archive | gzip failed: ${rcs}")
endif()

execute_process(COMMAND nproc OUTPUT_VARIABLE jobs OUTPUT_STRIP_TRAILING_WHITESPACE)

# ---- Debian: the source package (native: the project keeps debian/) and its .debs, then the
# portable .debs. Each build unpacks the tarball afresh.
function(deb_build dir)
  file(MAKE_DIRECTORY "${dir}")
  run(tar -xzf "${tarball}" -C "${dir}")
  run_logged("${dir}/build.log" ${CMAKE_COMMAND} -E chdir "${dir}/${name}"
             dpkg-buildpackage -us -uc -j${jobs} ${ARGN})
endfunction()
deb_build("${WORK_DIR}/deb")
# The portable builds skip the suite (debian/rules, rpm/epochlist.spec): it preloads faults into the
# program, which a static program cannot take. The release tests run the portable program.
set(ENV{DEB_BUILD_OPTIONS} nocheck)
deb_build("${WORK_DIR}/deb-portable" -b -Ppkg.epochlist.portable,nocheck)
unset(ENV{DEB_BUILD_OPTIONS})
file(GLOB made LIST_DIRECTORIES false "${WORK_DIR}/deb/*.*")
list(FILTER made EXCLUDE REGEX "\\.log$")
file(COPY ${made} DESTINATION "${DIST_DIR}")
file(GLOB portable "${WORK_DIR}/deb-portable/*.deb")
list(FILTER portable EXCLUDE REGEX "-dbgsym_")
file(COPY ${portable} DESTINATION "${OUT_DIR}")

# ---- RPM: the .src.rpm and the RPMs from the tarball, then the portable RPMs. Where rpm lacks
# the CMake macros (Debian's), packaging/rpm-macros gives them.
execute_process(COMMAND rpm --eval "%{?cmake:yes}" OUTPUT_VARIABLE have_cmake_macros
  OUTPUT_STRIP_TRAILING_WHITESPACE)
set(macros "")
if(NOT have_cmake_macros STREQUAL "yes")
  set(macros "--load=${CMAKE_CURRENT_LIST_DIR}/rpm-macros")
endif()
# The RPMs' packager is the Debian package's maintainer.
file(STRINGS "${SOURCE_DIR}/debian/control" maintainer REGEX "^Maintainer: " LIMIT_COUNT 1)
string(REGEX REPLACE "^Maintainer: " "" maintainer "${maintainer}")
# rpm records the directory it builds in (in the compiler flags) and the tarball's path (in the
# source package's %prep): every tree builds its RPMs in the same directory, from a copy of the
# tarball kept there, a tree at a time, from nothing, and removes it. A tree at a time: flock(1)
# on /var/tmp itself, so that no lock file is left behind; the kernel drops the lock when the
# build ends, however it ends.
set(rpm_top /var/tmp/epochlist-rpmbuild)
set(rpm_in_top [=[
top=$1 tarball=$2 out=$3
shift 3
rm -rf "$top" && mkdir -p "$top/SOURCES" && cp "$tarball" "$top/SOURCES/" &&
  rpmbuild "$@" --define "_topdir $top" "$top/SOURCES/${tarball##*/}" &&
  if test -d "$top/SRPMS"
  then cp -R "$top/RPMS" "$top/SRPMS" "$out/"
  else cp -R "$top/RPMS" "$out/"
  fi
status=$?
rm -rf "$top"
exit $status
]=])
function(rpm_build dir)
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  run_logged("${dir}.log" flock -w 3600 /var/tmp sh -c "${rpm_in_top}" sh "${rpm_top}" "${tarball}" "${dir}"
    ${macros} ${ARGN}
    --define "_smp_mflags -j${jobs}"
    --define "_buildhost reproducible"
    --define "use_source_date_epoch_as_buildtime 1"
    --define "clamp_mtime_to_source_date_epoch 1"
    --define "_build_id_links none"
    --define "packager ${maintainer}")
endfunction()
# Debian's rpm database knows none of the build requirements, which dpkg checked above.
set(nodeps "")
if(EXISTS /etc/debian_version)
  set(nodeps --nodeps)
endif()
rpm_build("${WORK_DIR}/rpm" -ta ${nodeps})
rpm_build("${WORK_DIR}/rpm-portable" -tb ${nodeps} --with portable)
file(GLOB_RECURSE made "${WORK_DIR}/rpm/RPMS/*.rpm" "${WORK_DIR}/rpm/SRPMS/*.rpm")
file(COPY ${made} DESTINATION "${DIST_DIR}")
file(GLOB_RECURSE portable "${WORK_DIR}/rpm-portable/RPMS/*.rpm")
list(FILTER portable EXCLUDE REGEX "-debug(info|source)-")
file(COPY ${portable} DESTINATION "${OUT_DIR}")

# ---- The static tarball: the portable program, its manual and the README.
execute_process(COMMAND uname -m OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
set(dir "${name}-linux-${machine}")
set(stage "${WORK_DIR}/tar/${dir}")
file(GLOB deb "${OUT_DIR}/epochlist_*.deb")
file(MAKE_DIRECTORY "${stage}")
run(dpkg-deb -x "${deb}" "${WORK_DIR}/tar/unpacked")
file(COPY_FILE "${WORK_DIR}/tar/unpacked/usr/bin/epochlist" "${stage}/epochlist")
run(gzip -dc "${WORK_DIR}/tar/unpacked/usr/share/man/man1/epochlist.1.gz")
file(WRITE "${stage}/epochlist.1" "${out}")
file(COPY_FILE "${WORK_DIR}/deb/${name}/README.md" "${stage}/README.md")
run(chmod -R u=rwX,go=rX "${stage}")
execute_process(
  COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@${SDE} --format=gnu
          -C "${WORK_DIR}/tar" -cf - "${dir}"
  COMMAND gzip -9n
  OUTPUT_FILE "${OUT_DIR}/${dir}.tar.gz" RESULTS_VARIABLE rcs)
if(NOT rcs STREQUAL "0;0")
  message(FATAL_ERROR "tar | gzip failed: ${rcs}")
endif()

write_sums()
