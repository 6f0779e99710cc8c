# What `cmake --install` puts in place: the job, its systemd units, the system user and its
# working directory, the manual page and an example configuration. The sample warning service is
# the opt-in component "warning-sink" (cmake --install <build> --component warning-sink).

set(EM_USER equipment-monitoring CACHE STRING "System user that the service runs as")
# A system-wide install keeps its state in /var, also under /usr/local.
set(em_state_dir "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/equipment-monitoring")
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?$")
  set(em_state_dir /var/lib/equipment-monitoring)
endif()
set(EM_STATE_DIR ${em_state_dir} CACHE PATH
  "Working directory of the service: holds log.txt, and shows the configuration as config.yaml")
# The configuration, with the database password; also under /etc for a /usr/local install.
set(em_config_dir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/equipment-monitoring")
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?$")
  set(em_config_dir /etc/equipment-monitoring)
endif()
set(EM_CONFIG_DIR ${em_config_dir} CACHE PATH
  "Where the service's config.yaml is kept (bound read-only into the working directory)")
# config.yaml in the working directory is a relative symbolic link to the one in EM_CONFIG_DIR
# (so that it also resolves below another root, as in a scratch installation).
file(RELATIVE_PATH EM_CONFIG_LINK ${EM_STATE_DIR} ${EM_CONFIG_DIR}/config.yaml)
# The metrics file that the example configuration and the alert rules name; purge removes it.
set(EM_DEFAULT_METRICS_FILE /var/lib/prometheus/node-exporter/equipment-monitoring.prom)

# systemd reads units, sysusers.d and tmpfiles.d under /usr/local/lib as well as under /usr/lib,
# so these follow the prefix; for /usr the places are the ones the installed systemd names.
set(em_unit_dir lib/systemd/system)
set(em_sysusers_dir lib/sysusers.d)
set(em_tmpfiles_dir lib/tmpfiles.d)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(em_pc_unit_dir systemd systemdsystemunitdir)
  pkg_get_variable(em_pc_sysusers_dir systemd sysusersdir)
  pkg_get_variable(em_pc_tmpfiles_dir systemd tmpfilesdir)
  foreach(kind unit sysusers tmpfiles)
    if(em_pc_${kind}_dir)
      set(em_${kind}_dir ${em_pc_${kind}_dir})
    endif()
  endforeach()
endif()
set(EM_SYSTEMD_UNIT_DIR ${em_unit_dir} CACHE PATH "systemd system units")
set(EM_SYSUSERS_DIR ${em_sysusers_dir} CACHE PATH "sysusers.d entries")
set(EM_TMPFILES_DIR ${em_tmpfiles_dir} CACHE PATH "tmpfiles.d entries")
set(EM_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
# Where `systemctl enable` puts the timer's link (removed again when the package is purged).
set(EM_SYSCONF_UNIT_DIR /etc/systemd/system)

set(em_gen ${CMAKE_CURRENT_BINARY_DIR}/install)

# Compresses FILE to FILE.gz without a name or time stamp in the header, so that the result
# depends only on the content.
function(em_gzip file)
  execute_process(COMMAND gzip -9nkf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()
configure_file(contrib/equipment-monitoring.service.in ${em_gen}/equipment-monitoring.service @ONLY)
# The template unit's working directories are systemd's state directories (made on the first run
# of an instance) when they lie below /var/lib; elsewhere each must exist before its first run.
string(REGEX MATCH "^/var/lib/(.+)$" em_state_under_var_lib "${EM_STATE_DIR}")
if(em_state_under_var_lib)
  set(EM_INSTANCE_DIR_SETTING "StateDirectory=${CMAKE_MATCH_1}/%i")
else()
  set(EM_INSTANCE_DIR_SETTING "ReadWritePaths=${EM_STATE_DIR}/%i")
endif()
configure_file(contrib/equipment-monitoring@.service.in ${em_gen}/equipment-monitoring@.service
  @ONLY)
configure_file(contrib/equipment-monitoring.sysusers.in ${em_gen}/sysusers/equipment-monitoring.conf
  @ONLY)
configure_file(contrib/equipment-monitoring.tmpfiles.in ${em_gen}/tmpfiles/equipment-monitoring.conf
  @ONLY)
configure_file(packaging/equipment-monitoring.1 ${em_gen}/equipment-monitoring.1 @ONLY)
em_gzip(${em_gen}/equipment-monitoring.1)

install(TARGETS equipment-monitoring RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT job)
# A stripped install (cmake --install --strip, or the package) drops the compilers' notes too.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/equipment-monitoring\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT job)
install(FILES ${em_gen}/equipment-monitoring.service contrib/equipment-monitoring.timer
  DESTINATION ${EM_SYSTEMD_UNIT_DIR} COMPONENT job)
# One instance per part of the fleet (monitoring.shard), each in its own working directory.
install(FILES ${em_gen}/equipment-monitoring@.service contrib/equipment-monitoring@.timer
  DESTINATION ${EM_SYSTEMD_UNIT_DIR} COMPONENT job)
install(FILES ${em_gen}/sysusers/equipment-monitoring.conf DESTINATION ${EM_SYSUSERS_DIR}
  COMPONENT job)
install(FILES ${em_gen}/tmpfiles/equipment-monitoring.conf DESTINATION ${EM_TMPFILES_DIR}
  COMPONENT job)
install(FILES contrib/config.yaml contrib/equipment-monitoring.rules.yml
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT job)
# The README, whose later sections are the operator's guide (installation, run health, alerts).
configure_file(README.md ${em_gen}/README.md COPYONLY)
em_gzip(${em_gen}/README.md)
install(FILES ${em_gen}/README.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT job)
# The guides the README and the example configuration point to, beside it.
foreach(doc deployment performance architecture)
  configure_file(docs/${doc}.md ${em_gen}/${doc}.md COPYONLY)
  em_gzip(${em_gen}/${doc}.md)
  install(FILES ${em_gen}/${doc}.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT job)
endforeach()
install(FILES ${em_gen}/equipment-monitoring.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT job)

if(TARGET warning-sink AND EM_BUILD_TOOLS)
  install(TARGETS warning-sink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT warning-sink EXCLUDE_FROM_ALL)
endif()
