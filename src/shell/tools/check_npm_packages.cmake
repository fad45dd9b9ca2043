# cmake -DFRONTEND_DIR=<dir> -P check_npm_packages.cmake: fails unless the interface's npm packages are installed
# and not older than its lock file. The build never installs them itself, so two build trees never run npm at once.
set(lock "${FRONTEND_DIR}/package-lock.json")
set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${lock}" IS_NEWER_THAN "${installed}")
  message(FATAL_ERROR "The interface's npm packages are missing or older than ${lock}: run "
                      "`npm ci --no-audit --no-fund` in ${FRONTEND_DIR} (scripts/test.sh and scripts/run.sh do).")
endif()
