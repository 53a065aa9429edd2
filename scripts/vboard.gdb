# gdb commands for the emulated board; `make debug` loads this file.

# After `monitor reset` gdb would go on showing the registers it read before the reset.
define reset
  monitor reset
  maintenance flush register-cache
  frame
end
document reset
The chip's system reset (monitor reset), the core held at the reset vector, then gdb's
register cache dropped so that it shows the core as the reset left it.
end
