-- Sends one text through Messages for Parlevo.
-- Arguments: body, service ("iMessage" or "SMS"), recipient (a number or an iMessage address).
-- The recipient's variable must not be called handle: inside the tell block that names a property of
-- Messages, and the send then tries to set it and fails (-10006).
on run argv
	set theBody to item 1 of argv
	set theService to item 2 of argv
	set recipientId to item 3 of argv
	tell application "Messages"
		-- The last enabled account of the service, in Messages' order.
		set chosenAccount to missing value
		repeat with anAccount in accounts
			try
				if ((service type of anAccount) as text) is theService and (enabled of anAccount) then
					set chosenAccount to contents of anAccount
				end if
			end try
		end repeat
		if chosenAccount is missing value then error theService & " is not set up in Messages on this Mac"
		if theService is "iMessage" then
			-- An existing conversation first; a new recipient has none, so go on to the participant.
			try
				send theBody to (first chat whose id is ("iMessage;-;" & recipientId))
				return "sent"
			end try
		end if
		send theBody to participant recipientId of chosenAccount
		return "sent"
	end tell
end run
