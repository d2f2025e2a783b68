-- Sends or saves one email through Apple Mail for Parlevo.
-- Arguments: action ("send", or anything else to save to Drafts), sender (name <address>), subject,
-- body, to (one address per line), cc (one address per line), blind-copy address.
on run argv
	set theAction to item 1 of argv
	set theSender to item 2 of argv
	set theSubject to item 3 of argv
	set theBody to item 4 of argv
	set toLines to paragraphs of (item 5 of argv)
	set ccLines to paragraphs of (item 6 of argv)
	set blindCopy to item 7 of argv
	tell application "Mail"
		set newMessage to make new outgoing message with properties {sender:theSender, subject:theSubject, content:theBody, visible:false}
		tell newMessage
			repeat with toLine in toLines
				set toAddress to contents of toLine
				if toAddress is not "" then make new to recipient at end of to recipients with properties {address:toAddress}
			end repeat
			repeat with ccLine in ccLines
				set ccAddress to contents of ccLine
				if ccAddress is not "" then make new cc recipient at end of cc recipients with properties {address:ccAddress}
			end repeat
			if blindCopy is not "" then make new bcc recipient at end of bcc recipients with properties {address:blindCopy}
		end tell
		considering case
			set sendIt to (theAction is "send")
		end considering
		if sendIt then
			set didSend to send newMessage
			if didSend is false then error "Apple Mail refused to send the message"
			return "sent"
		end if
		save newMessage
		close newMessage saving yes
		return "saved"
	end tell
end run
