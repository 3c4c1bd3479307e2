; launch.asm: a test launcher (a .COM program) for the stub tests under DOSBox,
; for what the DOSBox shell cannot do itself.
;
;   LAUNCH errfile fill paras program [arguments]
;
; Sends standard error (handle 2) into errfile, starts program with the rest
; of the command line as its tail ('~' in it becomes a CR, which the shell
; cannot pass) and ends with the program's exit code, so
; that "if errorlevel" sees it. fill > 0 gives the program an environment of
; exactly one string "F=XXX..." of fill characters instead of a copy of ours.
; paras > 0 leaves only that many paragraphs in the largest free memory block
; when the program starts. A failed start ends with status 254.

        cpu     8086
        org     0x100

ENV_AREA        equ     0x1000          ; offset of the child environment in our segment

start:
        cld
        mov     ah, 0x4A                ; keep 64 KiB
        mov     bx, 0x1000
        int     0x21

        mov     si, 0x81
        mov     di, err_name
        call    next_word
        mov     di, number
        call    next_word
        push    si
        mov     si, number
        call    read_dec
        mov     [fill], ax
        pop     si
        mov     di, number
        call    next_word
        push    si
        mov     si, number
        call    read_dec
        mov     [paras], ax
        pop     si
        mov     di, program
        call    next_word

        ; The rest of the line is the program's tail.
        mov     di, child_tail + 1
        xor     cx, cx
.tail:
        lodsb
        cmp     al, 13
        je      .tail_done
        cmp     al, '~'                 ; stands for a CR inside the tail
        jne     .tail_char
        mov     al, 13
.tail_char:
        stosb
        inc     cx
        jmp     .tail
.tail_done:
        mov     al, 13
        stosb
        mov     [child_tail], cl

        ; Standard error into the file.
        mov     dx, err_name
        xor     cx, cx
        mov     ah, 0x3C
        int     0x21
        jc      failed
        mov     bx, ax
        mov     cx, 2
        mov     ah, 0x46
        int     0x21
        mov     ah, 0x3E
        int     0x21

        ; The environment.
        mov     cx, [fill]
        jcxz    .env_done
        mov     di, ENV_AREA
        mov     ax, 'F='
        stosw
        sub     cx, 2
        mov     al, 'X'
        rep     stosb
        xor     ax, ax
        stosw
        mov     ax, cs
        add     ax, ENV_AREA / 16
        mov     [exec_block], ax
.env_done:

        ; Leave only the given number of paragraphs free.
        mov     cx, [paras]
        jcxz    .memory_done
        mov     bx, 0xFFFF
        mov     ah, 0x48
        int     0x21                    ; fails, BX = largest block
        cmp     bx, cx
        jbe     .memory_done
        sub     bx, cx
        mov     ah, 0x48
        int     0x21
.memory_done:

        mov     [exec_block + 4], cs
        mov     [exec_block + 8], cs
        mov     [exec_block + 12], cs
        mov     [cs:saved_sp], sp
        mov     dx, program
        mov     bx, exec_block
        mov     ax, 0x4B00
        int     0x21
        cli
        mov     ax, cs
        mov     ss, ax
        mov     sp, [cs:saved_sp]
        sti
        mov     ds, ax
        mov     es, ax
        jc      failed
        mov     ah, 0x4D
        int     0x21
        mov     ah, 0x4C
        int     0x21

failed:
        mov     ax, 0x4CFE
        int     0x21

; Copies the next blank-separated word at DS:SI to DI with a NUL.
next_word:
        lodsb
        cmp     al, ' '
        je      next_word
        cmp     al, 13
        je      .done
.copy:
        stosb
        lodsb
        cmp     al, ' '
        je      .done
        cmp     al, 13
        jne     .copy
.done:
        dec     si
        mov     byte [di], 0
        ret

; Reads a decimal number at DS:SI into AX.
read_dec:
        xor     ax, ax
        mov     bx, 10
.digit:
        mov     cl, [si]
        sub     cl, '0'
        cmp     cl, 9
        ja      .done
        mul     bx
        xor     ch, ch
        add     ax, cx
        inc     si
        jmp     .digit
.done:
        ret

saved_sp        dw      0
fill            dw      0
paras           dw      0
exec_block      dw      0               ; environment segment, 0: a copy of ours
                dw      child_tail, 0
                dw      0x5C, 0
                dw      0x6C, 0
err_name        times 80 db 0
number          times 80 db 0
program         times 80 db 0
child_tail      times 130 db 0
