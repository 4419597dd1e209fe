# Windows release build: the same source gives the same pavenor.exe byte for byte (no build
# paths, no link timestamp), and the executable carries its icon, manifest and version
# information. Included before the targets, so the compile options reach every object.
enable_language(RC)

add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
                    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
add_link_options(-Wl,--no-insert-timestamp)

find_program(PAVENOR_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(PAVENOR_ICOTOOL icotool REQUIRED)

set(res_dir "${CMAKE_BINARY_DIR}/generated/resources")
set(PAVENOR_ICO "${res_dir}/pavenor.ico")
set(PAVENOR_MANIFEST "${res_dir}/pavenor.manifest")
set(PAVENOR_VERSION_NUMBERS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
string(REPLACE "," "." PAVENOR_VERSION_NUMBERS_DOTTED "${PAVENOR_VERSION_NUMBERS}")
if(PAVENOR_VERSION_LABEL)
  set(PAVENOR_VERSION_FLAGS VS_FF_PRERELEASE)
else()
  set(PAVENOR_VERSION_FLAGS 0)
endif()

# The icon is the panel's mark, rendered from its SVG at the sizes Explorer asks for and at the
# small sizes the notification area asks for at 125 %, 150 %, 200 % and 250 % scaling (20, 24,
# 32 and 40 px); the 256 px image is kept as PNG, as Windows expects for that size.
set(svg "${CMAKE_SOURCE_DIR}/packaging/pavenor.svg")
set(pngs "")
set(small_pngs "")
set(render "")
foreach(px 16 20 24 32 40 48 256)
  list(APPEND pngs "${res_dir}/icon-${px}.png")
  list(APPEND render COMMAND ${PAVENOR_RSVG_CONVERT} -w ${px} -h ${px} -o icon-${px}.png "${svg}")
  if(NOT px EQUAL 256)
    list(APPEND small_pngs icon-${px}.png)
  endif()
endforeach()
add_custom_command(
  OUTPUT "${PAVENOR_ICO}"
  ${render}
  COMMAND ${PAVENOR_ICOTOOL} -c -o "${PAVENOR_ICO}" ${small_pngs} --raw=icon-256.png
  DEPENDS "${svg}"
  BYPRODUCTS ${pngs}
  WORKING_DIRECTORY "${res_dir}"
  COMMENT "Rendering the program icon"
  VERBATIM)

configure_file("${CMAKE_SOURCE_DIR}/packaging/windows/pavenor.manifest.in" "${PAVENOR_MANIFEST}"
               @ONLY)
set(PAVENOR_RESOURCES "${res_dir}/pavenor.rc")
configure_file("${CMAKE_SOURCE_DIR}/packaging/windows/pavenor.rc.in" "${PAVENOR_RESOURCES}" @ONLY)
set_source_files_properties("${PAVENOR_RESOURCES}" PROPERTIES OBJECT_DEPENDS
                                                              "${PAVENOR_ICO};${PAVENOR_MANIFEST}")
# For other folders' targets (the unit tests) that carry the same resources.
add_custom_target(pavenor_resources DEPENDS "${PAVENOR_ICO}" "${PAVENOR_MANIFEST}")
