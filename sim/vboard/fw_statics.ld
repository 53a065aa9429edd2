/* vboard's link: the host build's firmware statics (its .data and .bss) in one block of
   their own, so that a system reset can set them again as the chip's start-up code does.
   Everything else stays where the default layout puts it. */
SECTIONS
{
  vboard_fw_statics : ALIGN(64)
  {
    vboard_fw_statics_begin = .;
    *fw_host.dir/*(.data .data.* .bss .bss.* COMMON)
    vboard_fw_statics_end = .;
  }
}
INSERT AFTER .data;
