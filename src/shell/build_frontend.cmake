# cmake -DFRONTEND=<folder> -DOUTDIR=<folder> -DSTAMP=<file> -P build_frontend.cmake
# Builds the UI into OUTDIR (kept out of the source tree so that several
# build folders never write the same files).
find_program(NPM npm REQUIRED)
if(NOT EXISTS "${FRONTEND}/node_modules")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${FRONTEND} failed")
  endif()
endif()
execute_process(COMMAND "${NPM}" run build --silent -- --outDir "${OUTDIR}" --emptyOutDir
                WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the UI build (npm run build in ${FRONTEND}) failed")
endif()
file(TOUCH "${STAMP}")
