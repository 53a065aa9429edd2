@ A BKPT compiled into the image: with a debugger attached the core stops at it; with none
@ it escalates to HardFault, whose handler spins.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .text
    .word 0x20020000
    .word reset + 1
    .word fault + 1          @ NMI
    .word fault + 1          @ HardFault

    .thumb_func
    .global reset
reset:
    movs r0, #1
    .global at_bkpt
at_bkpt:
    bkpt #0x42
    .global after_bkpt
after_bkpt:
    movs r0, #2
    .global done
done:
    b done

    .thumb_func
    .global fault
fault:
    b fault
