# The player page's HLS library comes from the npm package of web/player
# (installed by scripts/fonts.sh with the fonts). It is embedded as
# vendor/hls.min.js with its licence; without the package the player page
# plays what the browser plays by itself and says so for HLS streams.
function(vtl_player_files out_var)
  set(pkg "${CMAKE_SOURCE_DIR}/web/player/node_modules/hls.js")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/web/player/package.json")
  file(GLOB manifest CONFIGURE_DEPENDS "${pkg}/package.json")
  if(NOT manifest OR NOT EXISTS "${pkg}/dist/hls.min.js")
    message(STATUS "hls.js not installed (scripts/fonts.sh): the player page has no HLS library")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(${out_var} "vendor/hls.min.js" "${pkg}/dist/hls.min.js" "vendor/hls.js-LICENSE.txt" "${pkg}/LICENSE"
      PARENT_SCOPE)
endfunction()
