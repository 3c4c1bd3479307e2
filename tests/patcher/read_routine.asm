; The kit's low-level file read routine, unpatched and (with -DPATCHED)
; patched, as i386 code. The transfer buffer's address lives in a program
; variable; ADDR_FIRST is the address of the fetch before the DOS call,
; ADDR_SECOND that of the fetch after it in the unpatched routine (the same
; variable in a real program, both 0x400008 unless given with -D).
; Assemble: nasm -f bin [-DPATCHED] [-DADDR_FIRST=n] [-DADDR_SECOND=n] read_routine.asm

%ifndef ADDR_FIRST
%define ADDR_FIRST 0x400008
%endif
%ifndef ADDR_SECOND
%define ADDR_SECOND 0x400008
%endif

        bits 32
        push ebx
        push esi
        push edi
        mov ebx, [esp+16]               ; file handle
        mov edx, [esp+20]               ; caller's buffer
        mov ecx, [esp+24]               ; byte count
        cmp ecx, 0x1000
        jae direct_read
%ifndef PATCHED
        mov edx, [dword ADDR_FIRST]     ; transfer buffer
        cmp edx, 0
        je direct_read                  ; EDX is 0 now, not the caller's buffer
        mov ah, 0x3F
        int 0x21
        jc common_exit
        mov esi, [dword ADDR_SECOND]    ; fetched again after the call
%else
        mov esi, [dword ADDR_FIRST]     ; transfer buffer
        cmp esi, 0
        je direct_read                  ; EDX still holds the caller's buffer
        mov edx, esi
        mov ah, 0x3F
        int 0x21
        jc common_exit
        nop
        nop
        nop
        nop
%endif
        mov edi, [esp+20]               ; caller's buffer
        push eax                        ; bytes read
        mov ecx, eax
        push ecx
        shr ecx, 2
        rep movsd
        pop ecx
        and ecx, 3
        rep movsb
        pop eax
        pop edi
        pop esi
        pop ebx
        ret
direct_read:
        mov ah, 0x3F
        int 0x21
common_exit:
        pop edi
        pop esi
