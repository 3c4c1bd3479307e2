; stub.asm: the real-mode head of every 32-bit program of the kit.
;
; DOS loads only these 7,168 bytes. The stub gives back the memory it does not
; need, splits its command tail into an argument vector, copies its
; environment, finds the extender (the name in the stub info block, "pmxt")
; in the current directory or on PATH, starts it with the command tail
;   " !proxy AAAA SSSS OOOO SSSS 0194" CR
; (argc, argument vector segment:offset, info block segment:offset) and ends
; with the extender's exit code.
;
; File layout:
;   0     512 bytes   DOS executable header, one relocation entry
;   512   5,520 bytes code (entry at offset 0)
;   6,032 1,136 bytes data segment: initialized data up to data offset 675,
;                     the stub info block at data offset 0x194; zeros after
;
; Assemble with "nasm -f bin"; -DNAMETRACE_HEAD gives the head that nametrace
; carries (other version bytes and an empty name field at block offset 48).

        cpu     8086

FILE_SIZE       equ 7168
HEADER_SIZE     equ 512
CODE_SIZE       equ 5520
DATA_FILE_SIZE  equ FILE_SIZE - HEADER_SIZE - CODE_SIZE     ; 1,136
CODE_PARAS      equ CODE_SIZE / 16                          ; the data segment's paragraph
MIN_EXTRA_PARAS equ 24
INIT_SP         equ DATA_FILE_SIZE + MIN_EXTRA_PARAS * 16   ; top of what DOS must give us

INFO_OFF        equ 0x194           ; the stub info block in the data segment
INFO_SIZE       equ 68
INFO_NAME       equ INFO_OFF + 20   ; the program to start, NUL-padded
INFO_NAME_MAX   equ 16
INIT_END        equ 676             ; end of the initialized data
BSS_END         equ 914             ; end of all data; the heap starts here
HEAP_SIZE       equ 8192
STACK_SIZE      equ 4096

HEAP_GAP        equ 256             ; the heap stays this far below the stack pointer
ENV_MAX         equ 0x8000          ; a DOS environment is never larger
ARGV0_MAX       equ 512             ; longer start paths leave no stack room
WORDS_AREA      equ 256             ; argument strings; a tail of 127 needs < 192
TAIL_MAX        equ 126             ; command tail text, without length byte and CR
ENV_BLOCK_MAX   equ 8192            ; the child's environment block stays below this
DIR_MAX         equ 66              ; longest PATH element
PATH_MAX        equ 79              ; longest candidate path
ATTR_FILES      equ 0x27            ; read-only, hidden, system, archive
ATTR_WITH_DIRS  equ 0x37

EXIT_NO_MEMORY  equ 3
EXIT_NO_EXEC    equ 255

; ---------------------------------------------------------------------------
; DOS executable header
        section hdr start=0
header:
        db      'MZ'
        dw      0                       ; bytes in the last page: 0, the page is full
        dw      FILE_SIZE / 512         ; pages
        dw      1                       ; relocation entries
        dw      HEADER_SIZE / 16        ; header paragraphs
        dw      MIN_EXTRA_PARAS         ; minimum extra paragraphs
        dw      0xFFFF                  ; maximum extra paragraphs: all free memory
        dw      CODE_PARAS              ; initial SS: the data segment
        dw      INIT_SP                 ; initial SP
        dw      0                       ; checksum
        dw      0                       ; initial IP
        dw      0                       ; initial CS
        dw      reloc_table - header    ; relocation table offset
        dw      0                       ; overlay number
reloc_table:
        dw      dgroup_fixup + 1, 0     ; the data segment in the start-up's first move
        times HEADER_SIZE - ($ - $$) db 0

; ---------------------------------------------------------------------------
; Code
        section code start=HEADER_SIZE vstart=0

; Ends with "Abnormal program termination" and status 3 (DS = data segment).
%macro  ABORT_IF 1
        j%1     abort
%endmacro

start:
dgroup_fixup:
        mov     ax, CODE_PARAS          ; relocated by DOS to the data segment
        mov     ds, ax                  ; ES keeps the program segment prefix

        ; The data segment holds data, heap and stack:
        ; (stack + data + heap) / 16 + 1 paragraphs.
        mov     bx, [stack_size]
        add     bx, BSS_END
        add     bx, [heap_size]
        mov     cl, 4
        shr     bx, cl
        inc     bx
        mov     dx, [es:2]              ; first paragraph past our memory
        sub     dx, ax
        jb      abort
        cmp     dx, bx
        jb      abort

        ; Keep the prefix, the code and the data segment; free the rest.
        mov     si, bx
        add     bx, ax
        mov     dx, es
        sub     bx, dx
        mov     ah, 0x4A
        int     0x21                    ; the result is not needed

        mov     ax, ds
        mov     cl, 4
        shl     si, cl                  ; stack at the top of the data segment
        cli
        mov     ss, ax
        mov     sp, si
        sti
        mov     dx, es                  ; prefix
        mov     es, ax
        cld
        mov     di, BSS_START
        mov     cx, BSS_END - BSS_START
        xor     al, al
        rep     stosb
        mov     [psp_seg], dx
        mov     es, dx
        mov     ax, [es:0x2C]
        mov     [env_seg], ax
        mov     ah, 0x30
        int     0x21
        mov     [dos_major], al
        push    ds
        pop     es

; --- argv[0]: the path behind the environment (DOS 3.0 on), else "" ---------
        xor     cx, cx                  ; its length
        xor     si, si
        cmp     byte [dos_major], 3
        jb      .argv0_len
        mov     ax, [env_seg]
        or      ax, ax
        jz      .argv0_len
        mov     es, ax
        call    env_end
        ABORT_IF c
        add     di, 3                   ; the NUL, then the count word
        mov     si, di
        mov     cx, ARGV0_MAX + 1
        xor     al, al
        repne   scasb
        ABORT_IF ne                     ; no room on the stack for such a path
        mov     cx, di
        sub     cx, si
        dec     cx
.argv0_len:
        mov     bx, cx
        add     bx, 2
        and     bx, 0xFFFE
        sub     sp, bx
        mov     di, sp
        mov     [argv0_off], di
        push    ds
        pop     es
        mov     ax, [env_seg]
        push    ds
        mov     ds, ax
        rep     movsb
        pop     ds
        mov     byte [di], 0

; --- argv[1..]: the words of the command tail --------------------------------
; DS:SI reads the tail in the prefix, ES:DI writes the words, BX is the start
; of the word in progress, CX the end of the tail text as its length byte
; gives it (the CR behind the text is never read; a CR inside the text is a
; separator like blank and tab). Each finished word's offset is pushed; they
; are put in order afterwards.
        sub     sp, WORDS_AREA
        mov     di, sp
        xor     ax, ax
        push    ax                      ; the vector's closing 0
        mov     dx, sp
        mov     ds, [psp_seg]
        mov     si, 0x81
        mov     cl, [0x80]
        xor     ch, ch
        cmp     cx, 127
        jbe     .tail_len
        mov     cx, 127
.tail_len:
        add     cx, si

%macro  END_WORD 0
        cmp     di, bx
        je      %%empty
        mov     byte [es:di], 0
        inc     di
        push    bx
%%empty:
%endmacro

; A backslash directly before a double quote stands for the quote.
%macro  BACKSLASH_QUOTE 0
        cmp     al, '\'
        jne     %%plain
        cmp     si, cx
        jae     %%plain
        cmp     byte [si], '"'
        jne     %%plain
        inc     si
        mov     al, '"'
%%plain:
%endmacro

.skip:
        cmp     si, cx
        jae     .words_done
        lodsb
        cmp     al, 13                  ; CR separates words like blank and tab
        je      .skip
        cmp     al, ' '
        je      .skip
        cmp     al, 9
        je      .skip
        mov     bx, di
        cmp     al, '"'
        je      .quoted
        dec     si
.plain:
        cmp     si, cx
        jae     .plain_end
        lodsb
        cmp     al, 13
        je      .plain_sep
        cmp     al, ' '
        je      .plain_sep
        cmp     al, 9
        je      .plain_sep
        cmp     al, '"'
        je      .plain_quote
        BACKSLASH_QUOTE
        stosb
        jmp     .plain
.plain_sep:
        END_WORD
        jmp     .skip
.plain_end:
        END_WORD
        jmp     .words_done
.plain_quote:                           ; a quote ends the word and opens a quoted one
        END_WORD
        mov     bx, di
.quoted:
        cmp     si, cx
        jae     .quoted_end
        lodsb
        cmp     al, '"'                 ; up to here, CR included, all is the word's
        je      .quoted_close
        BACKSLASH_QUOTE
        stosb
        jmp     .quoted
.quoted_close:
        END_WORD
        jmp     .skip
.quoted_end:
        END_WORD
.words_done:
        mov     ax, es
        mov     ds, ax
        ; The word offsets lie from SP up to DX in reverse order.
        mov     si, sp
        mov     di, dx
.reverse:
        sub     di, 2
        cmp     si, di
        jae     .reversed
        mov     ax, [si]
        xchg    ax, [di]
        mov     [si], ax
        add     si, 2
        jmp     .reverse
.reversed:
        push    word [argv0_off]
        mov     [argv_off], sp
        mov     ax, dx
        sub     ax, sp
        shr     ax, 1
        mov     [argc], ax

; --- copy of the environment strings in the heap, with pointers ------------
        mov     word [heap_ptr], BSS_END
        xor     dx, dx
        mov     ax, [env_seg]
        or      ax, ax
        jz      .env_counted
        mov     es, ax
        call    env_end
        ABORT_IF c
.env_counted:
        mov     [env_count], dx
        mov     cx, dx
        inc     cx
        shl     cx, 1
        call    heap_alloc
        ABORT_IF c
        mov     [envp], ax
        mov     bx, ax
        xor     si, si
        mov     dx, [env_count]
.env_copy:
        or      dx, dx
        jz      .env_copied
        mov     es, [env_seg]
        mov     di, si
        mov     cx, ENV_MAX
        xor     al, al
        repne   scasb
        mov     cx, di
        sub     cx, si                  ; the string and its NUL
        call    heap_alloc
        ABORT_IF c
        mov     [bx], ax
        add     bx, 2
        mov     di, ax
        push    ds
        pop     es
        push    ds
        mov     ds, [env_seg]
        rep     movsb
        pop     ds
        dec     dx
        jmp     .env_copy
.env_copied:
        mov     word [bx], 0
        push    ds
        pop     es

; --- launch -----------------------------------------------------------------
        ; The five numbers of the proxy tail.
        mov     di, num_buf
        mov     ax, [argc]
        call    hex4
        mov     ax, ds
        call    hex4
        mov     ax, [argv_off]
        call    hex4
        mov     ax, ds
        call    hex4
        mov     ax, INFO_OFF
        call    hex4

        call    find_program
        jc      cannot_exec

        ; Command tail: length byte, " arg" for each argument, CR.
        mov     cx, TAIL_MAX + 2
        call    heap_alloc
        jc      cannot_exec
        mov     [tail_off], ax
        mov     di, ax
        inc     di
        mov     bx, proxy_args
.tail_arg:
        mov     si, [bx]
        or      si, si
        jz      .tail_done
        call    strlen
        or      cx, cx
        jz      .tail_done              ; the list ends at an empty argument
        mov     ax, di
        sub     ax, [tail_off]          ; length byte + text so far
        add     ax, cx                  ; + blank + argument - length byte
        cmp     ax, TAIL_MAX
        ja      .tail_done
        mov     al, ' '
        stosb
        rep     movsb
        add     bx, 2
        jmp     .tail_arg
.tail_done:
        mov     byte [di], 13
        mov     ax, di
        mov     si, [tail_off]
        sub     ax, si
        dec     ax
        mov     [si], al

        ; The child's environment: the strings, a NUL, the word 1, the path.
        mov     si, path_buf
        call    strlen
        mov     dx, cx
        add     dx, 4
        mov     bx, [envp]
.env_size:
        mov     si, [bx]
        or      si, si
        jz      .env_sized
        call    strlen
        inc     cx
        add     dx, cx
        jc      cannot_exec
        add     bx, 2
        jmp     .env_size
.env_sized:
        cmp     dx, ENV_BLOCK_MAX
        jae     cannot_exec
        mov     ax, [heap_ptr]          ; the block starts on a paragraph
        add     ax, 15
        jc      cannot_exec
        and     al, 0xF0
        mov     [heap_ptr], ax
        mov     cx, dx
        call    heap_alloc
        jc      cannot_exec
        mov     di, ax
        mov     cl, 4
        shr     ax, cl
        mov     dx, ds
        add     ax, dx
        mov     [exec_env], ax
        mov     bx, [envp]
.env_fill:
        mov     si, [bx]
        or      si, si
        jz      .env_filled
        call    strlen
        inc     cx
        rep     movsb
        add     bx, 2
        jmp     .env_fill
.env_filled:
        xor     al, al
        stosb
        mov     ax, 1
        stosw
        mov     si, path_buf
        call    strlen
        inc     cx
        rep     movsb

        ; The two default file control blocks, parsed from the tail.
        mov     si, [tail_off]
        inc     si
        mov     di, fcb1
        mov     ax, 0x2901
        int     0x21
        mov     di, fcb2
        mov     ax, 0x2901
        int     0x21

        mov     ax, [tail_off]
        mov     [exec_tail], ax
        mov     [exec_tail + 2], ds
        mov     word [exec_fcb1], fcb1
        mov     [exec_fcb1 + 2], ds
        mov     word [exec_fcb2], fcb2
        mov     [exec_fcb2 + 2], ds

        ; DOS 2 keeps no register across the call but CS:IP.
        mov     [cs:saved_ss], ss
        mov     [cs:saved_sp], sp
        mov     dx, path_buf
        mov     bx, exec_env
        mov     ax, 0x4B00
        int     0x21
        cli
        mov     ss, [cs:saved_ss]
        mov     sp, [cs:saved_sp]
        sti
        mov     bx, ss
        mov     ds, bx
        mov     es, bx
        jc      cannot_exec

        mov     ah, 0x4D
        int     0x21
        mov     bx, [tail_off]          ; release the tail and the block
        mov     [heap_ptr], bx
        mov     ah, 0x4C                ; AL: the child's exit code
        int     0x21

; "Abnormal program termination", status 3.
abort:
        mov     dx, msg_abnormal
        mov     cx, msg_abnormal_len
        call    write_err
        mov     ax, 0x4C00 + EXIT_NO_MEMORY
        int     0x21

; "Cannot exec " and the name from the info block, status 255.
cannot_exec:
        mov     dx, msg_cannot
        mov     cx, msg_cannot_len
        call    write_err
        mov     si, INFO_NAME
        call    name_len
        mov     dx, INFO_NAME
        call    write_err
        mov     dx, msg_crlf
        mov     cx, 2
        call    write_err
        mov     ax, 0x4C00 + EXIT_NO_EXEC
        int     0x21

; Writes CX bytes from DS:DX to standard error.
write_err:
        mov     bx, 2
        mov     ah, 0x40
        int     0x21
        ret

; Finds the end of the environment at ES:0. Returns DI = offset of the NUL
; that follows the last string, DX = number of strings; CF set when there is
; no end within 32 KiB.
env_end:
        xor     di, di
        xor     dx, dx
        xor     al, al
.next:
        cmp     di, ENV_MAX
        jae     .bad
        cmp     byte [es:di], 0
        je      .found
        inc     dx
        mov     cx, ENV_MAX
        sub     cx, di
        repne   scasb
        jne     .bad
        jmp     .next
.found:
        clc
        ret
.bad:
        stc
        ret

; Takes CX bytes (rounded up to even) from the heap. Returns AX = their
; offset; CF set when the heap would come within 256 bytes of the stack.
heap_alloc:
        push    dx
        mov     ax, [heap_ptr]
        mov     dx, ax
        add     dx, cx
        jc      .fail
        add     dx, 1
        jc      .fail
        and     dl, 0xFE
        push    ax
        mov     ax, sp
        sub     ax, HEAP_GAP
        jb      .fail_pop
        cmp     dx, ax
        ja      .fail_pop
        pop     ax
        mov     [heap_ptr], dx
        pop     dx
        clc
        ret
.fail_pop:
        pop     ax
.fail:
        pop     dx
        stc
        ret

; CX = length of the NUL-terminated string at DS:SI.
strlen:
        push    di
        push    ax
        push    es
        push    ds
        pop     es
        mov     di, si
        mov     cx, 0xFFFF
        xor     al, al
        repne   scasb
        not     cx
        dec     cx
        pop     es
        pop     ax
        pop     di
        ret

; CX = length of the info block's name at DS:SI, at most 16.
name_len:
        xor     cx, cx
.next:
        cmp     cx, INFO_NAME_MAX
        jae     .done
        mov     bx, si
        add     bx, cx
        cmp     byte [bx], 0
        je      .done
        inc     cx
        jmp     .next
.done:
        ret

; Writes AX as four lowercase hexadecimal digits and a NUL at ES:DI; DI
; moves past them. The lowest four bits give the last digit.
hex4:
        push    cx
        push    bx
        add     di, 3
        mov     cx, 4
.digit:
        mov     bx, ax
        and     bx, 0x0F
        mov     bl, [hex_digits + bx]
        mov     [di], bl
        dec     di
        push    cx
        mov     cl, 4
        shr     ax, cl
        pop     cx
        loop    .digit
        add     di, 5
        mov     byte [di], 0
        inc     di
        pop     bx
        pop     cx
        ret

; Folds AL to uppercase.
upcase:
        cmp     al, 'a'
        jb      .done
        cmp     al, 'z'
        ja      .done
        sub     al, 'a' - 'A'
.done:
        ret

; Searches for the program named in the info block: the directory given with
; the name (else the current directory), then, for a name without directory,
; each PATH element. Fills path_buf and clears CF when found.
find_program:
        ; Split the name into drive, directory, base name and extension.
        mov     si, INFO_NAME
        call    name_len
        mov     bx, si
        add     bx, cx                  ; end of the name
        mov     byte [name_drive], 0
        cmp     cx, 2
        jb      .no_drive
        cmp     byte [si + 1], ':'
        jne     .no_drive
        mov     al, [si]
        call    upcase
        mov     [name_drive], al
        add     si, 2
.no_drive:
        mov     [name_dir], si
        mov     di, si                  ; after the last separator
.find_sep:
        cmp     si, bx
        jae     .sep_found
        lodsb
        cmp     al, '\'
        je      .sep
        cmp     al, '/'
        jne     .find_sep
.sep:
        mov     di, si
        jmp     .find_sep
.sep_found:
        mov     ax, di
        sub     ax, [name_dir]
        mov     [name_dir_len], ax
        mov     [name_base], di
        mov     dx, bx                  ; the last '.' starts the extension
        mov     si, di
.find_dot:
        cmp     si, bx
        jae     .dot_found
        cmp     byte [si], '.'
        jne     .not_dot
        mov     dx, si
.not_dot:
        inc     si
        jmp     .find_dot
.dot_found:
        mov     ax, dx
        sub     ax, di
        mov     [name_base_len], ax
        mov     [name_ext], dx
        mov     ax, bx
        sub     ax, dx
        mov     [name_ext_len], ax
        cmp     word [name_base_len], 0
        je      .not_found
        mov     si, di                  ; no wildcards in base name or extension
.wild:
        cmp     si, bx
        jae     .tame
        lodsb
        cmp     al, '*'
        je      .not_found
        cmp     al, '?'
        je      .not_found
        jmp     .wild
.tame:
        mov     dx, dta
        mov     ah, 0x1A
        int     0x21

        mov     al, [name_drive]
        mov     [try_drive], al
        mov     ax, [name_dir]
        mov     [try_dir_off], ax
        mov     ax, [name_dir_len]
        mov     [try_dir_len], ax
        call    try_directory
        jnc     .found
        cmp     word [name_dir_len], 0
        jne     .not_found

        ; PATH, element by element.
        mov     bx, [envp]
.find_path:
        mov     si, [bx]
        or      si, si
        jz      .not_found
        add     bx, 2
        mov     di, str_path
        mov     cx, str_path_len
        repe    cmpsb
        jne     .find_path
        cmp     byte [si], 0
        je      .not_found              ; an empty PATH names no directory
.element:
        mov     di, si                  ; find the element's end
.element_end:
        mov     al, [di]
        or      al, al
        jz      .element_found
        cmp     al, ';'
        je      .element_found
        inc     di
        jmp     .element_end
.element_found:
        mov     cx, di
        sub     cx, si
        push    di
        cmp     cx, DIR_MAX
        ja      .element_next           ; too long for a directory: skipped
        mov     di, dir_buf
        rep     movsb
        mov     byte [di], 0
        mov     byte [try_drive], 0
        mov     si, dir_buf
        mov     ax, di
        sub     ax, si
        cmp     ax, 2
        jb      .element_dir
        cmp     byte [si + 1], ':'
        jne     .element_dir
        mov     al, [si]
        call    upcase
        mov     [try_drive], al
        add     si, 2
.element_dir:
        mov     [try_dir_off], si
        mov     ax, di
        sub     ax, si
        jnz     .element_try
        mov     word [try_dir_off], str_root   ; an empty directory: the root
        inc     ax
.element_try:
        mov     [try_dir_len], ax
        call    try_directory
        jnc     .found_pop
.element_next:
        pop     si
        cmp     byte [si], 0
        je      .not_found
        inc     si
        jmp     .element
.found_pop:
        pop     si
.found:
        clc
        ret
.not_found:
        stc
        ret

; Tries the candidates in one directory (try_drive, try_dir_off, try_dir_len):
; the name itself when it has an extension, else the bare name, ".COM" and
; ".EXE". Clears CF with the path in path_buf when one exists.
try_directory:
        cmp     word [name_ext_len], 0
        je      .three
        mov     si, [name_ext]
        mov     cx, [name_ext_len]
        mov     dx, ATTR_WITH_DIRS
        jmp     try_candidate
.three:
        mov     si, str_none
        xor     cx, cx
        mov     dx, ATTR_FILES
        call    try_candidate
        jnc     .done
        mov     si, str_com
        mov     cx, 4
        mov     dx, ATTR_FILES
        call    try_candidate
        jnc     .done
        mov     si, str_exe
        mov     cx, 4
        mov     dx, ATTR_FILES
        call    try_candidate
.done:
        ret

; Builds the full path of one candidate (extension DS:SI, CX bytes) in
; path_buf and asks find-first with attribute mask DX whether it exists.
; CF set when it does not, or when the path would exceed 79 characters.
try_candidate:
        push    dx
        push    si
        push    cx
        mov     di, path_buf
        mov     al, [try_drive]
        or      al, al
        jnz     .drive
        mov     ah, 0x19
        int     0x21
        add     al, 'A'
.drive:
        stosb
        mov     al, ':'
        stosb
        mov     si, [try_dir_off]
        mov     cx, [try_dir_len]
        jcxz    .relative
        cmp     byte [si], '\'
        je      .directory
        cmp     byte [si], '/'
        je      .directory
.relative:
        mov     al, '\'                 ; the drive's current directory first
        stosb
        mov     dl, [path_buf]
        sub     dl, 'A' - 1
        mov     si, di
        mov     ah, 0x47
        int     0x21
        jc      .fail
        mov     si, di
        call    strlen
        add     di, cx
        jcxz    .directory
        mov     al, '\'
        stosb
.directory:
        mov     si, [try_dir_off]
        mov     cx, [try_dir_len]
        call    append
        jc      .fail
        mov     al, [di - 1]
        cmp     al, '\'
        je      .base
        cmp     al, '/'
        je      .base
        mov     si, str_root
        mov     cx, 1
        call    append
        jc      .fail
.base:
        mov     si, [name_base]
        mov     cx, [name_base_len]
        call    append
        jc      .fail
        pop     cx
        pop     si
        push    si
        push    cx
        call    append
        jc      .fail
        mov     byte [di], 0
        mov     si, path_buf
.fold:
        mov     al, [si]
        or      al, al
        jz      .folded
        call    upcase
        mov     [si], al
        inc     si
        jmp     .fold
.folded:
        pop     cx
        pop     si
        pop     cx                      ; attribute mask
        mov     dx, path_buf
        mov     ah, 0x4E
        int     0x21
        ret
.fail:
        pop     cx
        pop     si
        pop     dx
        stc
        ret

; Appends CX bytes from DS:SI at DI in path_buf; CF set, and nothing
; written, when the path would exceed 79 characters.
append:
        mov     ax, di
        add     ax, cx
        cmp     ax, path_buf + PATH_MAX
        ja      .over
        rep     movsb
        clc
        ret
.over:
        stc
        ret

saved_ss        dw      0
saved_sp        dw      0

        times CODE_SIZE - ($ - $$) db 0

; ---------------------------------------------------------------------------
; Data segment
        section data start=HEADER_SIZE+CODE_SIZE vstart=0

msg_abnormal    db      "Abnormal program termination", 13, 10
msg_abnormal_len equ    $ - msg_abnormal
msg_cannot      db      "Cannot exec "
msg_cannot_len  equ     $ - msg_cannot
msg_crlf        db      13, 10
str_path        db      "PATH="
str_path_len    equ     $ - str_path
str_root        db      "\", 0
str_none        db      0
str_com         db      ".COM", 0
str_exe         db      ".EXE", 0
str_proxy       db      "!proxy", 0
hex_digits      db      "0123456789abcdef"
proxy_args      dw      str_proxy, num_buf, num_buf + 5, num_buf + 10, num_buf + 15, num_buf + 20, 0

        times INFO_OFF - ($ - $$) db 0
info_block:
        db      "StubInfoMagic!!", 0    ; magic
        dd      INFO_SIZE               ; length of the block
        db      "pmxt"                  ; program to start
        times 12 db 0
%ifdef NAMETRACE_HEAD
        db      0x02, 0x6D, 0x0B, 0x01  ; version bytes
%else
        db      0x00, 0x66, 0x0C, 0x01
%endif
        dd      0x40000
        dd      0
%ifdef NAMETRACE_HEAD
        times 15 db 0                   ; name field
%else
        db      "compress"
        times 7 db 0
%endif
        db      0x01
        dd      0
%if $ - info_block != INFO_SIZE
%error "the stub info block must be 68 bytes"
%endif
heap_size       dw      HEAP_SIZE
stack_size      dw      STACK_SIZE

; Work areas that need no clearing.
dta             times 44 db 0
fcb1            times 37 db 0
fcb2            times 37 db 0
%if $ - $$ > INIT_END
%error "initialized data too large"
%endif
        times DATA_FILE_SIZE - ($ - $$) db 0

; Uninitialized data, cleared at start-up.
        absolute INIT_END
BSS_START:
psp_seg         resw    1
env_seg         resw    1
dos_major       resw    1
argc            resw    1
argv_off        resw    1
argv0_off       resw    1
envp            resw    1
env_count       resw    1
heap_ptr        resw    1
tail_off        resw    1
name_drive      resw    1
name_dir        resw    1
name_dir_len    resw    1
name_base       resw    1
name_base_len   resw    1
name_ext        resw    1
name_ext_len    resw    1
try_drive       resw    1
try_dir_off     resw    1
try_dir_len     resw    1
exec_env        resw    1               ; the load-and-execute parameter block
exec_tail       resw    2
exec_fcb1       resw    2
exec_fcb2       resw    2
num_buf         resb    25
path_buf        resb    PATH_MAX + 1
dir_buf         resb    DIR_MAX + 1
%if $ > BSS_END
%error "uninitialized data too large"
%endif
