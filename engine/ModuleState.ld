/* Gathers the writable data of the module library into one section whose
   bounds the host engine uses to restore a fresh module image. */
SECTIONS {
  .flashpeim_state : ALIGN(64) {
    __flashpeim_state_start = .;
    *libflashpeim_module.a:*(.data .data.* .bss .bss.* COMMON)
    . = ALIGN(64);
    __flashpeim_state_end = .;
  }
} INSERT AFTER .data;
