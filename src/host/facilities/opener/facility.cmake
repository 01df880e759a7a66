# The opener's click interceptor, a page script of its own.
morvex_embed(morvex_host morvex_opener_click_script
  ${CMAKE_CURRENT_SOURCE_DIR}/facilities/opener/click_interceptor.js)
