; A small 32-bit COFF object with the read routine in its code between other
; functions, for a whole-file check: readfix on the object assembled without
; PATCHED must give the object assembled with it, byte for byte.
; Assemble: nasm -f coff --reproducible [-DPATCHED] -I<dir of read_routine.asm> program.asm

        bits 32
        section .text
        global _open_file
_open_file:
        push ebx
        mov edx, [esp+8]
        mov ax, 0x3D02
        int 0x21
        pop ebx
        ret

        global _read_file
_read_file:
%include "read_routine.asm"
        mov eax, -1
        pop ebx
        ret

        global _close_file
_close_file:
        push ebx
        push esi
        push edi
        mov ebx, [esp+16]
        mov ah, 0x3E
        int 0x21
        pop edi
        pop esi
        pop ebx
        ret

        section .data
        global _transfer_buffer
_transfer_buffer:
        dd 0
message:
        db "read error", 13, 10, 0
