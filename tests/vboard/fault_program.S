@ A load from an address where nothing answers: a precise bus fault, which escalates to
@ HardFault (no configurable fault handler is enabled), whose handler spins.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .text
    .word 0x20020000
    .word reset + 1
    .word HardFault_Handler + 1  @ NMI
    .word HardFault_Handler + 1  @ HardFault

    .thumb_func
    .global reset
reset:
    ldr r1, =0x30000000
    b bad_load
    @ The load begins a block of its own: the emulator stacks a faulting block's first pc.
    .global bad_load
bad_load:
    ldr r0, [r1]
    b reset

    .thumb_func
    .global HardFault_Handler
    .type HardFault_Handler, %function
HardFault_Handler:
    b HardFault_Handler
    .size HardFault_Handler, . - HardFault_Handler
    .ltorg
