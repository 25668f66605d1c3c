/* Added to the i686 stub's link: the DWARF unwind tables that the MinGW start-up objects
   and the compiler's helper routines carry. The stub is built without exceptions and links
   no unwinder, so nothing reads them; the start-up code registers them only with an
   unwinder DLL already in the process, and then skips a table that is not there. */
SECTIONS
{
  /DISCARD/ : { *(.eh_frame) *(.eh_frame$*) }
}
INSERT BEFORE .text;
