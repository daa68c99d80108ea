# Every target of ours builds warning-free on g++ and clang.
function(vek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
